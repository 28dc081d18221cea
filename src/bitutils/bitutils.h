#pragma once
// Byte-order helpers.

#include <cstdint>

namespace qb::bitutils {

// SwitchEndianness reverses the low n bytes of v and drops the others;
// n above 8 is a fault ("length?").
uint64_t SwitchEndianness(uint64_t v, uint8_t n);

}  // namespace qb::bitutils
