#pragma once
// Read side of the process-wide digester settings, for the scan.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core::digest::internal {

const std::vector<std::string>& CollapsiblePrefixes();
const std::vector<std::string>& Stopwords();

// Blacklisted says whether the tag name is on the blacklist; safe while
// AddBlacklistedTag or SetBlacklistedTags runs on another thread.
bool Blacklisted(std::string_view name);

// How many times, process-wide, a scan started a token with its write index
// past its read index. The scan is built so that this never happens; tests
// watch the count.
uint64_t WriteAheadCount();

}  // namespace qb::core::digest::internal
