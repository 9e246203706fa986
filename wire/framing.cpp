#include "wire/framing.h"

#include <string.h>

#include "wire/littleendian.h"

namespace kelvo {

namespace {

const char kFrameMagic[4] = {'K', 'E', 'L', 'V'};

} // namespace

void writeChunkHeader(uint8_t* at, const chunkHeader& header)
{
    memcpy(at, kFrameMagic, sizeof kFrameMagic);
    storeLe16(at + 4, header.id);
    storeLe32(at + 6, header.remaining);
    storeLe16(at + 10, header.length);
    storeLe16(at + 12, header.type);
}

bool readChunkHeader(const uint8_t* at, chunkHeader* header)
{
    if (memcmp(at, kFrameMagic, sizeof kFrameMagic) != 0)
        return false;
    header->id = loadLe16(at + 4);
    header->remaining = loadLe32(at + 6);
    header->length = loadLe16(at + 10);
    header->type = loadLe16(at + 12);
    return true;
}

} // namespace kelvo
