#include "bridge/browsertable.h"

#include <string.h>

namespace kelvo {
namespace bridge {

static NPNetscapeFuncs gTable;

bool takeBrowserTable(const NPNetscapeFuncs* table)
{
    memset(&gTable, 0, sizeof gTable);
    if (!table || table->size < NP_CLASSIC_NETSCAPEFUNCS_SIZE)
        return false;
    memcpy(&gTable, table, table->size < sizeof gTable ? table->size : sizeof gTable);
    return true;
}

const NPNetscapeFuncs& browserTable()
{
    return gTable;
}

} // namespace bridge
} // namespace kelvo
