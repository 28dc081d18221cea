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
#include "runtime/text.h"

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

  // The fixed-size readers are inline: every message takes several.
  Result<uint8_t> Byte() {
    if (Remaining() < 1) return ErrEof();
    return static_cast<uint8_t>(data_[pos_++]);
  }
  // [short], unsigned
  Result<uint16_t> Short() {
    if (Remaining() < 2) return ErrEof();
    const uint16_t v = runtime::BigEndian16(Here());
    pos_ += 2;
    return v;
  }
  // [int], signed
  Result<int32_t> Int() {
    if (Remaining() < 4) return ErrEof();
    const auto v = static_cast<int32_t>(runtime::BigEndian32(Here()));
    pos_ += 4;
    return v;
  }
  // [long], signed
  Result<int64_t> Long() {
    if (Remaining() < 8) return ErrEof();
    const auto v = static_cast<int64_t>(runtime::BigEndian64(Here()));
    pos_ += 8;
    return v;
  }
  // [string]; inline as well, as every column of a result's metadata
  // takes one to three.
  Result<std::string_view> String() {
    if (Remaining() < 2) return ErrEof();
    const size_t n = runtime::BigEndian16(Here());
    if (Remaining() - 2 < n) return ErrEof();
    pos_ += 2;
    return Take(n);
  }
  // [long string]; a negative length fails
  Result<std::string_view> LongString() {
    if (Remaining() < 4) return ErrEof();
    const auto n = static_cast<int32_t>(runtime::BigEndian32(Here()));
    if (n < 0 || Remaining() - 4 < static_cast<size_t>(n)) return ErrEof();
    pos_ += 4;
    return Take(static_cast<size_t>(n));
  }
  // [bytes]: a negative length is null (nullopt) and takes 4 bytes.
  Result<std::optional<std::string_view>> Bytes();
  Result<std::string_view> ShortBytes() { return String(); }  // [short bytes]
  // Take n raw bytes.
  Result<std::string_view> Take(size_t n) {
    if (Remaining() < n) return ErrEof();
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  Status Skip(size_t n) {
    if (Remaining() < n) return ErrEof();
    pos_ += n;
    return {};
  }

 private:
  const uint8_t* Here() const { return reinterpret_cast<const uint8_t*>(data_.data() + pos_); }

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

// HexText writes bytes as lower-case hexadecimal digits; AppendHex appends
// them to `out`.
std::string HexText(std::string_view bytes);
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace qb::proto::ruruz
