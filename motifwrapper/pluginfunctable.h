// The plugin's function table as NP_Initialize fills it in: the later table,
// of which the host calls only the classic slots. The room after it takes
// whatever a plugin built against headers longer still might fill in, and
// the write some plugins make far past the table (npapi/plugintableroom.h).
#ifndef KELVO_PLUGINFUNCTABLE_H
#define KELVO_PLUGINFUNCTABLE_H

#include "npapi/npapi.h"
#include "npapi/plugintableroom.h"

namespace kelvo {

struct pluginFuncsStorage {
    NPPluginFuncs funcs;
    // Zeroed with the table on every load; never read.
    unsigned char room[kPluginTableRoom];
};
extern pluginFuncsStorage NPP_storage;
extern NPPluginFuncs& NPP_table; // NPP_storage.funcs

} // namespace kelvo

#endif
