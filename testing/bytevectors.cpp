#include "testing/bytevectors.h"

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
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
}

void set32(byteVector& p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(byteVector& p, uint16_t v)
{
    p.push_back(static_cast<uint8_t>(v));
    p.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(byteVector& p, uint32_t v)
{
    p.resize(p.size() + 4);
    set32(p, p.size() - 4, v);
}
