#pragma once
// Small helpers on text and bytes that modules across the tree share: ASCII
// character classes and case, splitting and joining, big- and little-endian
// reads of wire fields, and a write that goes on until every byte is out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::runtime {

// IsDigit is true for the ASCII digits only, whatever the locale.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// IsAlpha is true for the ASCII letters only, whatever the locale.
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower maps ASCII upper-case letters to lower case and leaves every other
// byte as it is.
std::string Lower(std::string_view s);

// TrimSpace drops ASCII white space (" \t\n\v\f\r") from both ends.
std::string_view TrimSpace(std::string_view s);

// SplitAll splits `s` at every `sep` (not empty); n separators give n + 1
// pieces.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep);

// Join puts `sep` between the parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ReplaceAll replaces every `from` (not empty) in `s` by `to`, left to right;
// what a replacement writes is not searched again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// BigEndian16, BigEndian32 and BigEndian64 read the unsigned value at `p`, most significant
// byte first; the caller has checked that the bytes are there.
inline uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t BigEndian32(std::string_view b) { return BigEndian32(reinterpret_cast<const uint8_t*>(b.data())); }

inline uint64_t BigEndian64(const uint8_t* p) { return uint64_t{BigEndian32(p)} << 32 | BigEndian32(p + 4); }

// BigEndian reads the unsigned value of up to 8 bytes, most significant first
// (the empty field is 0).
inline uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// LittleEndian32 reads the unsigned value at `p`, least significant byte first.
inline uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// WriteAll writes every byte to `fd` without buffering, going on after a
// short write or an interrupted call; on failure the error names errno.
Result<size_t> WriteAll(int fd, std::string_view bytes);

// Written is how far a write of every byte got: `count` leading bytes went
// out, and `status` says why the rest did not.
struct Written {
  size_t count = 0;
  Status status;
};

// WhenFull says what a write does when a non-blocking descriptor has no room.
enum class WhenFull : uint8_t {
  kFail,  // fails with the system's error, as any other failed write
  kWait,  // waits for room: for a task of its own that must finish what it began
};

// WriteAllCounted is WriteAll that also tells how many bytes a failed write
// left behind it, for callers that take a cut write back.
Written WriteAllCounted(int fd, std::string_view bytes, WhenFull full = WhenFull::kFail);

}  // namespace qb::runtime
