// What the bridge says about itself before any instance exists: the real
// plugin's name, description and MIME types, from the plugin cache or, for a
// plugin the cache does not know (or that changed), from the plugin probe,
// which loads it in a short-lived process of its own; the real plugin is
// never loaded into the browser. The record beside the bridge library says
// which plugin that is.
#ifndef KELVO_BRIDGE_REALPLUGIN_H
#define KELVO_BRIDGE_REALPLUGIN_H

#include <string>

#include "bridge/bridgerecord.h"

namespace kelvo {
namespace bridge {

struct realPlugin {
    bool known = false;  // the record was read
    std::string problem; // why not, or why the plugin cannot be used
    bridgeRecord record;
    std::string name;
    std::string description;
    std::string mimeDescription;
};

// Looked up once per process, on the first question (again after
// forgetRealPlugin(), which NP_Shutdown calls).
const realPlugin& theRealPlugin();
void forgetRealPlugin();
// The bridge library's own file.
std::string bridgeLibraryPath();

} // namespace bridge
} // namespace kelvo

#endif
