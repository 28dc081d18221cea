#pragma once
// MD5 of a byte run, for ids and for the reproducible placement of time stamps.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qb::core::ident {

using MD5Digest = std::array<uint8_t, 16>;

// MD5Sum digests `size` bytes at `data` without touching the heap.
MD5Digest MD5Sum(const void* data, size_t size);

// BigEndian64 reads the first 8 bytes of `d`, most significant first.
uint64_t BigEndian64(const MD5Digest& d);

}  // namespace qb::core::ident
