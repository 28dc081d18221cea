#pragma once
// The Redis digester's flags word. Nothing in this agent digests Redis
// commands; the word exists for the Redis digest level.

#include <cstdint>

namespace qb::core::digest::redis {

// DigestFlags is the current flags word, 1 when the process starts.
uint32_t DigestFlags();
// SetDigestFlags replaces the flags word atomically.
void SetDigestFlags(uint32_t flags);

}  // namespace qb::core::digest::redis
