// The query normaliser (first cut: settings only; the scan follows).

#include "core/digest/digest.h"

namespace qb::core::digest {

DigestResult Digest(std::string& query, SqlDigestFlags flags, std::span<const std::string> delims) {
  (void)flags;
  (void)delims;
  DigestResult r;
  r.digest = std::string_view(query.data(), 0);
  return r;
}

std::string getVerb(std::string_view) { return {}; }
std::string digestValue(std::string_view, bool) { return {}; }

}  // namespace qb::core::digest
