// Feeds arbitrary bytes, as the plugin cache file, to the cache's reader. A
// file it accepts must come out of serialize() as a file that reads back to
// the same text: nothing the reader takes in is lost or changed on the next
// save.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "browser/plugincache.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    pluginCache cache("");
    cache.setProbeIdentity("/probe 1 2.3");
    std::string why;
    if (!cache.parse(text, &why)) {
        if (why.empty() || cache.entries() != 0)
            abort();
        return 0;
    }
    const std::string once = cache.serialize();
    pluginCache again("");
    again.setProbeIdentity("/probe 1 2.3");
    if (!again.parse(once, &why) || again.serialize() != once || again.entries() != cache.entries())
        abort();
    return 0;
}
