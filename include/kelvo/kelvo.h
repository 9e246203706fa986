// Everything of the client library: starting a plugin host and talking to
// it (pluginHost, browserConnection), the records of the requests both ways,
// the host's end, finding and checking plugins, recording a session.
//
//   #include <kelvo/kelvo.h>
//   kelvo::pluginHost host;
//
// Nothing here includes Xlib or an NPAPI header, and every name is in the
// kelvo namespace (macros: KELVO_API and KELVO_VERSION_*).
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#include "kelvo/browserconnection.h"
#include "kelvo/callstatus.h"
#include "kelvo/elfidentity.h"
#include "kelvo/export.h"
#include "kelvo/hostchooser.h"
#include "kelvo/hostendreport.h"
#include "kelvo/hostexit.h"
#include "kelvo/hostprocess.h"
#include "kelvo/hostrequesthandlers.h"
#include "kelvo/loadverdict.h"
#include "kelvo/loghandler.h"
#include "kelvo/messagerecorder.h"
#include "kelvo/messagetype.h"
#include "kelvo/plugincache.h"
#include "kelvo/pluginfolders.h"
#include "kelvo/pluginhost.h"
#include "kelvo/plugininfo.h"
#include "kelvo/pluginprobe.h"
#include "kelvo/pluginregistry.h"
#include "kelvo/probereport.h"
#include "kelvo/records.h"
#include "kelvo/trafficobserver.h"
#include "kelvo/version.h"

#endif
