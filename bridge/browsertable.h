// The browser's function table, as NP_Initialize got it: a copy of the
// slots the browser's table reaches (a shorter table leaves the rest null).
#ifndef KELVO_BRIDGE_BROWSERTABLE_H
#define KELVO_BRIDGE_BROWSERTABLE_H

#include "npapi/npapi.h"

namespace kelvo {
namespace bridge {

// Copies the slots inside `table->size`; false for a table too short for
// the classic slots.
bool takeBrowserTable(const NPNetscapeFuncs* table);
const NPNetscapeFuncs& browserTable();

} // namespace bridge
} // namespace kelvo

#endif
