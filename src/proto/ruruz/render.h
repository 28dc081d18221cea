#pragma once
// Bound-value rendering: one [value] of a prepared statement's bound variable,
// written as a CQL-like literal for people reading query samples. Long texts
// and blobs are cut, collections are not expanded, and a value whose length
// does not fit its type becomes a placeholder. Rendering never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::proto::ruruz {

// fieldType is a CQL type code as a type [option] gives it.
using fieldType = uint16_t;

// build renders `value` (nullopt: a null or unset value) of type `t`.
std::string build(fieldType t, std::optional<std::string_view> value);

// appendValue appends what build renders to `out`.
void appendValue(std::string& out, fieldType t, std::optional<std::string_view> value);

// escapeString quotes text: cut above 98 bytes to 96 and "..", each
// backslash doubled, a backslash before each single quote, in single quotes.
std::string escapeString(std::string_view text);

// decodeInteger: lengths 0, 1, 2, 3, 4 and 8 as signed big-endian integers;
// other lengths through decodeBigint when allowed, else the empty text.
std::string decodeInteger(std::string_view bytes, bool allowBig);

// decodeBigint: a big-endian two's-complement integer of any length.
std::string decodeBigint(std::string_view bytes);

// decodeDecimal: a 4-byte scale, then the unscaled varint.
std::string decodeDecimal(std::string_view bytes);

// Longest varint or decimal that is written out in digits.
inline constexpr size_t kMaxBigNumberLen = 1024;

}  // namespace qb::proto::ruruz
