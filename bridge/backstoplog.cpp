#include "bridge/backstoplog.h"

#include <stdio.h>
#include <stdlib.h>

namespace kelvo {
namespace bridge {

namespace {
unsigned long gFound = 0; // on the main thread only
} // namespace

void backstopLog::found(const char* what, const char* how)
{
    ++gFound;
    // getenv() each time: the browser may set its environment late, and a
    // find is rare.
    const char* path = getenv("KELVO_BRIDGE_BACKSTOP_LOG");
    if (!path || !*path)
        return;
    FILE* file = fopen(path, "ae");
    if (!file)
        return;
    fprintf(file, "a lost wake-up made good: %s, %s (%lu so far)\n", what, how, gFound);
    fclose(file);
}

} // namespace bridge
} // namespace kelvo
