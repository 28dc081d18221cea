#pragma once
// Readers of the native protocol's notations ([short], [int], [string],
// [long string], [bytes], [short bytes], [value], [string list],
// [string map]) over one frame body. Every reader checks its length against
// the bytes that are left before it takes anything, and a failed read leaves
// the cursor where it was.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::proto::ruruz {

using runtime::Error;
using runtime::Result;
using runtime::Status;

// The decoder's shared error values.
const Error& ErrCorruptFrame();    // "corrupt frame"
const Error& ErrInvalidPayload();  // "invalid payload"
const Error& ErrUnexpectedEof();   // "unexpected EOF"
const Error& ErrEof();             // "EOF": the bytes end here

// Cursor walks a byte string (the frame body). Strings and byte strings it
// returns are views into that body.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::string_view bytes) : data_(bytes) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Used() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  std::string_view Rest() const { return data_.substr(pos_); }

  Result<uint8_t> Byte();
  Result<uint16_t> Short();               // [short], unsigned
  Result<int32_t> Int();                  // [int], signed
  Result<int64_t> Long();                 // [long], signed
  Result<std::string_view> String();      // [string]
  Result<std::string_view> LongString();  // [long string]; a negative length fails
  // [bytes]: a negative length is null (nullopt) and takes 4 bytes.
  Result<std::optional<std::string_view>> Bytes();
  Result<std::string_view> ShortBytes();  // [short bytes]
  // Take n raw bytes.
  Result<std::string_view> Take(size_t n);
  Status Skip(size_t n);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// ValueKind is what a [value] held.
enum class ValueKind : uint8_t { kFailed = 0, kValue = 1, kNull = 2, kNotSet = 3 };

struct Value {
  std::string_view bytes;
  ValueKind kind = ValueKind::kFailed;
  size_t used = 0;
};

// readValue reads one [value]; a length below -2 fails with "invalid payload".
Result<Value> readValue(std::string_view bytes);

struct StringList {
  std::vector<std::string_view> items;
  size_t used = 0;
};
// readStringList reads a [string list]; on failure nothing is used.
Result<StringList> readStringList(std::string_view bytes);

struct StringMap {
  std::map<std::string, std::string> items;  // copies; a later duplicate wins
  size_t used = 0;
};
Result<StringMap> readStringMap(std::string_view bytes);

// HexText writes bytes as lower-case hexadecimal digits.
std::string HexText(std::string_view bytes);

}  // namespace qb::proto::ruruz
