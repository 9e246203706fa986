// The browser a plugin meets inside the probe: function tables of the later
// API's full size, every slot a safe function with the documented failure
// result, since no instance, display or network exists here. The plugin
// table handed to NP_Initialize says the later size too, so a plugin that
// insists on it fills its slots instead of refusing.
//
// npapi.h declares the classic tables; the later slots are kept here as
// plain function-pointer slots of the published count, in the published
// order.
#ifndef KELVO_PLUGINPROBE_BROWSERSTUBS_H
#define KELVO_PLUGINPROBE_BROWSERSTUBS_H

#include <stddef.h>

#include "npapi/npapi.h"
#include "npapi/plugintableroom.h"

namespace kelvo {

namespace browserStubs {

typedef void (*anyFunction)();

// 21 classic slots and 37 later ones (getstringidentifier ...
// setcurrentasyncsurface): 472 bytes on x86_64, 236 on i386.
constexpr size_t kBrowserSlots = 58;
// 14 classic slots and 6 later ones (gotfocus ... didComposite): 168 bytes
// on x86_64, 84 on i386.
constexpr size_t kPluginSlots = 20;

struct laterBrowserFuncs {
    uint16_t size;
    uint16_t version;
    anyFunction slots[kBrowserSlots];
};

// The plugin's table: NPPluginFuncs at its start, room for the later slots.
union laterPluginFuncs {
    NPPluginFuncs classic;
    struct {
        uint16_t size;
        uint16_t version;
        anyFunction slots[kPluginSlots];
    } later;
};

// The plugin's table as NP_Initialize gets it, with the room behind it that
// the host keeps too (npapi/plugintableroom.h).
struct roomyPluginFuncs {
    laterPluginFuncs funcs;
    unsigned char room[kPluginTableRoom];
};

// Filled with the stubs; `size` is the whole table, `version` 11.
void fillBrowserFuncs(laterBrowserFuncs* table);
// Zeroed with its room, `size` the whole later table.
void clearPluginFuncs(roomyPluginFuncs* table);

} // namespace browserStubs

} // namespace kelvo

#endif
