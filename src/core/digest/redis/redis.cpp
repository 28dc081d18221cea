#include "core/digest/redis/redis.h"

#include <atomic>

namespace qb::core::digest::redis {
namespace {
std::atomic<uint32_t> digestFlags{1};
}  // namespace

uint32_t DigestFlags() { return digestFlags.load(std::memory_order_relaxed); }
void SetDigestFlags(uint32_t flags) { digestFlags.store(flags, std::memory_order_relaxed); }

}  // namespace qb::core::digest::redis
