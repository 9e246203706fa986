/*
 * Holds the plugin's function table in zeroed static storage, so unfilled slots read null.
 */
#include "pluginfunctable.h"

pluginFuncsStorage NPP_storage;
NPPluginFuncs& NPP_table = NPP_storage.funcs;
