#include "proto/ruruz/notation.h"

#include <algorithm>

#include "runtime/text.h"

namespace qb::proto::ruruz {

const Error& ErrCorruptFrame() {
  static const Error e("corrupt frame");
  return e;
}
const Error& ErrInvalidPayload() {
  static const Error e("invalid payload");
  return e;
}
const Error& ErrUnexpectedEof() {
  static const Error e("unexpected EOF");
  return e;
}
const Error& ErrEof() {
  static const Error e = Error::Eof();
  return e;
}

Result<std::optional<std::string_view>> Cursor::Bytes() {
  if (Remaining() < 4) return ErrEof();
  const auto n = static_cast<int32_t>(runtime::BigEndian32(Here()));
  if (n < 0) {
    pos_ += 4;
    return std::optional<std::string_view>();
  }
  if (Remaining() - 4 < static_cast<size_t>(n)) return ErrEof();
  pos_ += 4;
  return std::optional<std::string_view>(*Take(static_cast<size_t>(n)));
}

Result<Value> readValue(std::string_view bytes) {
  Cursor c(bytes);
  auto n = c.Int();
  if (!n) return n.error();
  if (*n == -1) return Value{{}, ValueKind::kNull, 4};
  if (*n == -2) return Value{{}, ValueKind::kNotSet, 4};
  if (*n < 0) return ErrInvalidPayload();
  auto v = c.Take(static_cast<size_t>(*n));
  if (!v) return v.error();
  return Value{*v, ValueKind::kValue, c.Used()};
}

Result<StringList> readStringList(std::string_view bytes) {
  Cursor c(bytes);
  auto n = c.Short();
  if (!n) return n.error();
  StringList out;
  out.items.reserve(std::min<size_t>(*n, bytes.size() / 2));
  for (uint16_t i = 0; i < *n; ++i) {
    auto s = c.String();
    if (!s) return s.error();
    out.items.push_back(*s);
  }
  out.used = c.Used();
  return out;
}

Result<StringMap> readStringMap(std::string_view bytes) {
  Cursor c(bytes);
  auto n = c.Short();
  if (!n) return n.error();
  StringMap out;
  for (uint16_t i = 0; i < *n; ++i) {
    auto k = c.String();
    if (!k) return k.error();
    auto v = c.String();
    if (!v) return v.error();
    out.items[std::string(*k)] = std::string(*v);
  }
  out.used = c.Used();
  return out;
}

std::string HexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes);
  return out;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

}  // namespace qb::proto::ruruz
