// Every integer on the wire is little-endian, whatever the machine: these
// are the one set of loads and stores that read and write them.
#ifndef KELVO_WIRE_LITTLEENDIAN_H
#define KELVO_WIRE_LITTLEENDIAN_H

#include <stdint.h>

#include <vector>

namespace kelvo {

inline uint16_t loadLe16(const void* at)
{
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t loadLe32(const void* at)
{
    const uint8_t* p = static_cast<const uint8_t*>(at);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void storeLe16(void* at, uint32_t v)
{
    uint8_t* p = static_cast<uint8_t*>(at);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeLe32(void* at, uint32_t v)
{
    uint8_t* p = static_cast<uint8_t*>(at);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The same, appended to a payload being built.
inline void appendLe16(std::vector<uint8_t>& out, uint32_t v)
{
    out.resize(out.size() + 2);
    storeLe16(out.data() + out.size() - 2, v);
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t v)
{
    out.resize(out.size() + 4);
    storeLe32(out.data() + out.size() - 4, v);
}

} // namespace kelvo

#endif
