#include "core/uuid/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "runtime/fault.h"

namespace qb::core::uuid {

runtime::Status CryptoRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length.
  for (size_t off = 0; off < out.size();) {
    size_t n = std::min<size_t>(out.size() - off, INT_MAX);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      if (code == 0) return runtime::Error("RAND_bytes failed");
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      return runtime::Error(text);
    }
    off += n;
  }
  return {};
}

std::string Rand(int n) { return Rand(n, CryptoRandom); }

std::string Rand(int n, const RandomSource& source) {
  if (n < 0) throw runtime::Fault("uuid.Rand: negative size");
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (n > 0) {
    runtime::Status st = source(bytes);
    if (!st.ok()) throw runtime::Fault("uuid.Rand: random source failed: " + st.error().message());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace qb::core::uuid
