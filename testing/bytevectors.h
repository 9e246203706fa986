// Building the byte payloads of requests and replies by hand: fields
// little-endian, strings with or without their NUL.
#ifndef KELVO_TESTING_BYTEVECTORS_H
#define KELVO_TESTING_BYTEVECTORS_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>

#include "wire/protocol.h"

namespace kelvo {

// The bytes `values`, each cut to 8 bits.
byteVector bytes(std::initializer_list<int> values);

// n reproducible bytes of every value, without a short period, so that a
// slip of an offset or a stale copy shows; another seed, other bytes. The
// one pattern of the tests' payloads and data.
byteVector pattern(size_t n, uint32_t seed = 0);

// `a` followed by `b`.
byteVector operator+(byteVector a, const byteVector& b);

// The characters of `s`, with a NUL after them unless `nul` is false.
byteVector text(const std::string& s, bool nul = true);

// Overwrite the 16 or 32 bits at `at`.
void set16(byteVector& p, size_t at, uint16_t v);
void set32(byteVector& p, size_t at, uint32_t v);

// Append 16 or 32 bits.
void put16(byteVector& p, uint16_t v);
void put32(byteVector& p, uint32_t v);

// The 16 or 32 bits as bytes of their own.
byteVector le16(uint32_t v);
byteVector le32(uint32_t v);

// The 16 or 32 bits at `at`; 0 for a field that is not wholly inside `p`.
uint32_t get16(const byteVector& p, size_t at);
uint32_t get32(const byteVector& p, size_t at);

} // namespace kelvo

#endif
