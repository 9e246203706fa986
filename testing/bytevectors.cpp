#include "testing/bytevectors.h"

#include "wire/littleendian.h"

namespace kelvo {

byteVector bytes(std::initializer_list<int> values)
{
    byteVector out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

byteVector operator+(byteVector a, const byteVector& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

byteVector text(const std::string& s, bool nul)
{
    byteVector out(s.begin(), s.end());
    if (nul)
        out.push_back(0);
    return out;
}

void set16(byteVector& p, size_t at, uint16_t v)
{
    storeLe16(p.data() + at, v);
}

void set32(byteVector& p, size_t at, uint32_t v)
{
    storeLe32(p.data() + at, v);
}

void put16(byteVector& p, uint16_t v)
{
    appendLe16(p, v);
}

void put32(byteVector& p, uint32_t v)
{
    appendLe32(p, v);
}

byteVector le16(uint32_t v)
{
    byteVector out(2);
    storeLe16(out.data(), v);
    return out;
}

byteVector le32(uint32_t v)
{
    byteVector out(4);
    storeLe32(out.data(), v);
    return out;
}

uint32_t get16(const byteVector& p, size_t at)
{
    return at + 2 <= p.size() ? loadLe16(p.data() + at) : 0;
}

uint32_t get32(const byteVector& p, size_t at)
{
    return at + 4 <= p.size() ? loadLe32(p.data() + at) : 0;
}

byteVector pattern(size_t n, uint32_t seed)
{
    byteVector out(n);
    // xorshift32, whose state must never be 0.
    uint32_t x = seed * 2654435761u + 1;
    if (x == 0)
        x = 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

} // namespace kelvo
