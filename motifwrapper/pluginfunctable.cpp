/*
 * Gives the plugin's function table its static storage.
 */
#include "motifwrapper/pluginfunctable.h"

namespace kelvo {

pluginFuncsStorage NPP_storage;
// Constant-initialised: bound before any constructor of a global runs.
NPPluginFuncs& NPP_table = NPP_storage.funcs;

} // namespace kelvo
