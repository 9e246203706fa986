// The room a loader keeps behind the plugin function table it hands to
// NP_Initialize. Compatibility with plugins that write past that table:
// some built against headers whose table is shorter than ours clear the
// part they do not know with
//
//     memset(&table[sizeof(theirTable)], 0, table->size - sizeof(theirTable));
//
// which indexes the table pointer by the size in bytes and so clears bytes
// sizeof(theirTable) tables past the start: 25.6 KB on x86_64 for a table
// one slot short of ours. Browsers never met it, their table lying inside
// some large object; we keep the full size announced, which later plugins
// insist on, and give that write zeroed memory of our own to land in. What
// is written there is never read.
#ifndef KELVO_PLUGINTABLEROOM_H
#define KELVO_PLUGINTABLEROOM_H

#include <stddef.h>

#include "npapi/npapi.h"

constexpr size_t kPluginTableRoom = 64 * 1024;

// The end of such a write, counted from the table's start, by a plugin
// whose own table is `own` bytes given a table announced as `announced`.
constexpr size_t elementIndexedClearEnd(size_t own, size_t announced)
{
    return own * own + (announced - own);
}

// The farthest of these writes comes from the longest shorter table, one
// slot short of ours (x86_64: 160 * 160 + 8; i386: 80 * 80 + 4).
static_assert(elementIndexedClearEnd(sizeof(NPPluginFuncs) - sizeof(void*), sizeof(NPPluginFuncs)) <=
                  sizeof(NPPluginFuncs) + kPluginTableRoom,
              "the room behind the plugin table covers a clear indexed by elements");

#endif
