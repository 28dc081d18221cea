#pragma once
// Random identifiers for events and check-ins.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/result.h"

namespace qb::core::uuid {

// RandomSource fills the whole buffer with random bytes, or says why not.
using RandomSource = std::function<runtime::Status(std::span<uint8_t>)>;

// CryptoRandom is OpenSSL's cryptographic random source.
runtime::Status CryptoRandom(std::span<uint8_t> out);

// Rand is n random bytes (16 by default) as 2n lower-case hex digits, first
// byte first; 0 gives "". A negative n is a caller fault, and so is a failure
// of the random source: an identifier of zero bytes would pass for a real one
// and collide with every other such identifier.
std::string Rand(int n = 16);
std::string Rand(int n, const RandomSource& source);

}  // namespace qb::core::uuid
