#pragma once
// Query ids: the 64-bit name of a query family, derived from its digest text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qb::core::ident {

// IDFromBytes is the first 8 bytes of the MD5 digest of `bytes`, read
// most significant first. It allocates nothing, so it can run per query event.
uint64_t IDFromBytes(std::span<const uint8_t> bytes);

// IDFromString is IDFromBytes over the bytes of `text`.
uint64_t IDFromString(std::string_view text);

// The fixed query ids of the texts the decoder reports without a digest of
// their own. They are constants so that nothing depends on start-up order;
// a test checks each against IDFromString of its text.
inline constexpr std::string_view UnknownPreparedStatementText = "unknown prepared statement";
inline constexpr std::string_view LoginQueryText = "login";
inline constexpr std::string_view MalformedQueryText = "malformed query";
inline constexpr std::string_view EmptyQueryText = "";

inline constexpr uint64_t UnknownPreparedStatementID = 0x4cf73f7d53fb0056;
inline constexpr uint64_t LoginQueryID = 0xd56b699830e77ba5;
inline constexpr uint64_t MalformedQueryID = 0xd4b19dbe58d566ca;
inline constexpr uint64_t EmptyQueryID = 0xd41d8cd98f00b204;

}  // namespace qb::core::ident
