#include "bitutils/bitutils.h"

#include "runtime/fault.h"

namespace qb::bitutils {

uint64_t SwitchEndianness(uint64_t v, uint8_t n) {
  if (n > 8) throw runtime::Fault("length?");
  uint64_t out = 0;
  for (uint8_t i = 0; i < n; ++i) {
    out = out << 8 | (v & 0xFF);
    v >>= 8;
  }
  return out;
}

}  // namespace qb::bitutils
