// libFuzzer target: any bytes, any flags, any limit. Build with clang and
// -DQB_FUZZ=ON, then run build/.../digest_fuzz.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/digest/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  const uint8_t max = data[4];
  std::string q(reinterpret_cast<const char*>(data + 5), size - 5);
  // Limits 0 to 126, or none at all.
  qb::core::digest::SetMaxDigestLen(max >= 127 ? -1 : max);
  auto d = qb::core::digest::Digest(q, flags & 0x7FFFF);
  if (d.digest.size() > q.size()) __builtin_trap();
  return 0;
}
