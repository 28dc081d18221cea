#include "core/digest/ruruz/custom_digest.h"

namespace qb::core::digest::ruruz {

DigestResult CustomDigest(std::string& query, SqlDigestFlags flags, std::span<const std::string> delims) {
  return Digest(query, flags | SqlDigestFlags::ruruz, delims);
}

}  // namespace qb::core::digest::ruruz
