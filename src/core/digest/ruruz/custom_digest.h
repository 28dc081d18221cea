#pragma once
// The Cassandra dialect of the digester.

#include <span>
#include <string>

#include "core/digest/digest.h"

namespace qb::core::digest::ruruz {

// CustomDigest digests `query` in place with the Cassandra dialect bit added
// to `flags`; the results are the digester's, unchanged.
DigestResult CustomDigest(std::string& query, SqlDigestFlags flags, std::span<const std::string> delims = {});

}  // namespace qb::core::digest::ruruz
