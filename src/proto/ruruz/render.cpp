#include "proto/ruruz/render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "proto/ruruz/notation.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "xnet/addr.h"

namespace qb::proto::ruruz {
namespace {

using runtime::BigEndian;

std::string Fallback(fieldType t, size_t len) { return runtime::Format("<!type=%02x len=%d>", t, len); }

// Digits of a big-endian unsigned magnitude, by repeated division by 1e9
// over 32-bit limbs.
std::string MagnitudeDigits(const std::vector<uint8_t>& mag) {
  std::vector<uint32_t> limbs;
  size_t first = mag.size() % 4;
  if (first != 0) {
    uint32_t v = 0;
    for (size_t i = 0; i < first; ++i) v = (v << 8) | mag[i];
    limbs.push_back(v);
  }
  for (size_t i = first; i < mag.size(); i += 4) {
    limbs.push_back(runtime::BigEndian32(&mag[i]));
  }
  size_t lead = 0;
  while (lead < limbs.size() && limbs[lead] == 0) ++lead;
  std::vector<uint32_t> chunks;  // base 1e9, least significant first
  while (lead < limbs.size()) {
    uint64_t rem = 0;
    for (size_t i = lead; i < limbs.size(); ++i) {
      uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    chunks.push_back(static_cast<uint32_t>(rem));
    while (lead < limbs.size() && limbs[lead] == 0) ++lead;
  }
  if (chunks.empty()) return "0";
  std::string out = std::to_string(chunks.back());
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// Sign and digits of a two's-complement big-endian integer.
std::pair<bool, std::string> BigintParts(std::string_view bytes) {
  if (bytes.empty()) return {false, "0"};
  std::vector<uint8_t> mag(bytes.begin(), bytes.end());
  bool negative = (mag[0] & 0x80) != 0;
  if (negative) {
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  return {negative, MagnitudeDigits(mag)};
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

// Proleptic Gregorian date of a day count from 1970-01-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return {y, m, d};
}

// TimeText gathers a date or a time in a buffer of its own, appended to the
// output in one go: one EXECUTE can carry many, and this is the decoding
// thread, where each piece appended to a string on its own would check the
// string's room again. The longest text, a timestamp of year -292275055 in
// its quotes, takes 32 bytes.
class TimeText {
 public:
  void Char(char c) { buf_[n_++] = c; }
  // Decimal digits of v, zero-padded on the left to at least `width`.
  void Digits(uint64_t v, size_t width) {
    // Nearly every field fits its width (a month, a day, an hour, a year of
    // four digits): its digits, padding zeros included, are written from the
    // right, without a conversion through a second buffer.
    if (width >= 1 && width <= 4 && v < kFits[width]) {
      for (size_t i = width; i-- > 0; v /= 10) buf_[n_ + i] = static_cast<char>('0' + v % 10);
      n_ += width;
      return;
    }
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    const size_t n = static_cast<size_t>(r.ptr - digits);
    for (size_t i = n; i < width; ++i) Char('0');
    std::memcpy(buf_ + n_, digits, n);
    n_ += n;
  }
  std::string_view view() const { return {buf_, n_}; }

 private:
  // The values below 10^width, which fill `width` digits or fewer.
  static constexpr uint64_t kFits[] = {1, 10, 100, 1000, 10000};
  char buf_[40];
  size_t n_ = 0;
};

void AppendSigned(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void PutDate(TimeText& out, int64_t days) {
  Civil c = CivilFromDays(days);
  if (c.y < 0) out.Char('-');
  out.Digits(c.y < 0 ? static_cast<uint64_t>(-c.y) : static_cast<uint64_t>(c.y), 4);
  out.Char('-');
  out.Digits(c.m, 2);
  out.Char('-');
  out.Digits(c.d, 2);
}

// A date in single quotes.
void AppendDate(std::string& out, int64_t days) {
  TimeText t;
  t.Char('\'');
  PutDate(t, days);
  t.Char('\'');
  out.append(t.view());
}

// A timestamp in single quotes.
void AppendTimestamp(std::string& out, int64_t ms) {
  // secs * 1000 leaves the int64 range near INT64_MIN, so the fraction
  // comes from the remainder rather than from ms - secs * 1000.
  int64_t secs = FloorDiv(ms, 1000);
  int64_t frac = ms % 1000;
  if (frac < 0) frac += 1000;
  int64_t days = FloorDiv(secs, 86400);
  const auto sod = static_cast<uint64_t>(secs - days * 86400);
  TimeText t;
  t.Char('\'');
  PutDate(t, days);
  t.Char('T');
  t.Digits(sod / 3600, 2);
  t.Char(':');
  t.Digits(sod / 60 % 60, 2);
  t.Char(':');
  t.Digits(sod % 60, 2);
  if (frac != 0) {
    char f[3] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                 static_cast<char>('0' + frac % 10)};
    size_t n = 3;
    while (f[n - 1] == '0') --n;
    t.Char('.');
    for (size_t i = 0; i < n; ++i) t.Char(f[i]);
  }
  t.Char('Z');
  t.Char('\'');
  out.append(t.view());
}

// inet values print IPv4 (and IPv4-mapped IPv6) dotted, other IPv6 in RFC 5952 form.
std::string InetText(std::string_view b) { return xnet::IPString(xnet::IP(b.begin(), b.end())); }

void AppendUuid(std::string& out, std::string_view b) {
  AppendHex(out, b.substr(0, 4));
  out.push_back('-');
  AppendHex(out, b.substr(4, 2));
  out.push_back('-');
  AppendHex(out, b.substr(6, 2));
  out.push_back('-');
  AppendHex(out, b.substr(8, 2));
  out.push_back('-');
  AppendHex(out, b.substr(10));
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  out.append(s);
  out.push_back('\'');
}

// Plain tells whether no byte of `text` needs a backslash, as most texts:
// two vectorised searches tell it sooner than a look at each byte.
bool Plain(std::string_view text) {
  return text.empty() || (std::memchr(text.data(), '\\', text.size()) == nullptr &&
                          std::memchr(text.data(), '\'', text.size()) == nullptr);
}

void AppendEscaped(std::string& out, std::string_view text) {
  const bool cut = text.size() > 98;
  if (cut) text = text.substr(0, 96);
  if (Plain(text)) {
    // Most texts: the whole literal gathered and appended once, as the
    // string checks its room on every append. The longest, 98 bytes or a
    // cut text, takes 100 bytes with its quotes.
    char literal[100];
    size_t n = 0;
    literal[n++] = '\'';
    if (!text.empty()) std::memcpy(literal + n, text.data(), text.size());
    n += text.size();
    if (cut) {
      literal[n++] = '.';
      literal[n++] = '.';
    }
    literal[n++] = '\'';
    out.append(literal, n);
    return;
  }
  out.push_back('\'');
  for (size_t i = 0; i < text.size();) {
    // Copy the run up to the next byte that needs a backslash in one go.
    size_t j = i;
    while (j < text.size() && text[j] != '\\' && text[j] != '\'') ++j;
    out.append(text, i, j - i);
    if (j == text.size()) break;
    out.push_back('\\');
    out.push_back(text[j]);
    i = j + 1;
  }
  if (cut) out += "..";
  out.push_back('\'');
}

}  // namespace

std::string escapeString(std::string_view text) {
  std::string out;
  out.reserve(std::min<size_t>(text.size(), 98) + 8);
  AppendEscaped(out, text);
  return out;
}

std::string decodeBigint(std::string_view bytes) {
  auto [negative, digits] = BigintParts(bytes);
  return negative ? "-" + digits : digits;
}

namespace {

// AppendInteger writes the fixed-size integers (lengths 0, 1, 2, 3, 4 and
// 8) and answers false for any other length.
bool AppendInteger(std::string& out, std::string_view bytes) {
  switch (bytes.size()) {
    case 0:
      out.push_back('0');
      return true;
    case 1:
    case 2:
    case 3:
    case 4:
    case 8: {
      unsigned bits = static_cast<unsigned>(bytes.size() * 8);
      uint64_t u = BigEndian(bytes);
      int64_t v = static_cast<int64_t>(u);
      if (bits < 64 && (u >> (bits - 1)) != 0) v = static_cast<int64_t>(u - (uint64_t{1} << bits));
      AppendSigned(out, v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::string decodeInteger(std::string_view bytes, bool allowBig) {
  std::string out;
  if (AppendInteger(out, bytes)) return out;
  return allowBig ? decodeBigint(bytes) : std::string();
}

std::string decodeDecimal(std::string_view bytes) {
  if (bytes.size() <= 4) return "0";
  int64_t scale = static_cast<int32_t>(static_cast<uint32_t>(BigEndian(bytes.substr(0, 4))));
  auto [negative, digits] = BigintParts(bytes.substr(4));
  std::string sign = negative ? "-" : "";
  int64_t n = static_cast<int64_t>(digits.size());
  if (scale == 0) return sign + digits;
  if (scale > 0 && n == scale) return sign + "0." + digits;
  if (scale > 0 && n > scale) {
    return sign + digits.substr(0, static_cast<size_t>(n - scale)) + "." +
           digits.substr(static_cast<size_t>(n - scale));
  }
  return sign + digits + "E" + std::to_string(-scale);
}

std::string build(fieldType t, std::optional<std::string_view> value) {
  std::string out;
  appendValue(out, t, value);
  return out;
}

void appendValue(std::string& out, fieldType t, std::optional<std::string_view> value) {
  if (!value) {
    out += "null";
    return;
  }
  std::string_view v = *value;
  const size_t n = v.size();
  switch (t) {
    case 0x0000:
      out += runtime::Format("<!custom len=%d>", n);
      return;
    case 0x0001:
    case 0x000A:
    case 0x000D:
      AppendEscaped(out, v);
      return;
    case 0x0002:
    case 0x0005:
    case 0x0009:
    case 0x0012:
    case 0x0013:
    case 0x0014:
      if (!AppendInteger(out, v)) break;
      return;
    case 0x0003:
      if (n == 0) {
        out += "''";
        return;
      }
      out += "0x";
      AppendHex(out, v.substr(0, n <= 49 ? n : 48));
      if (n > 49) out += "..";
      return;
    case 0x0004:
      if (n != 1) break;
      out += v[0] != 0 ? "true" : "false";
      return;
    case 0x0006:
      if (n < 4 || n > kMaxBigNumberLen) break;
      out += decodeDecimal(v);
      return;
    case 0x0007: {
      if (n != 8) break;
      uint64_t u = BigEndian(v);
      double d;
      std::memcpy(&d, &u, sizeof d);
      out += runtime::FloatText(d);
      return;
    }
    case 0x0008: {
      if (n != 4) break;
      uint32_t u = static_cast<uint32_t>(BigEndian(v));
      float f;
      std::memcpy(&f, &u, sizeof f);
      out += runtime::FloatText(f);
      return;
    }
    case 0x000B:
      if (n != 8) break;
      AppendTimestamp(out, static_cast<int64_t>(BigEndian(v)));
      return;
    case 0x000C:
    case 0x000F:
      if (n != 16) break;
      AppendUuid(out, v);
      return;
    case 0x000E:
      if (n > kMaxBigNumberLen) break;
      if (!AppendInteger(out, v)) out += decodeBigint(v);
      return;
    case 0x0010:
      if (n != 4 && n != 16) break;
      AppendQuoted(out, InetText(v));
      return;
    case 0x0011:
      if (n == 0) {
        out.push_back('0');
        return;
      }
      if (n != 4) break;
      AppendDate(out, static_cast<int64_t>(BigEndian(v)) - (int64_t{1} << 31));
      return;
    case 0x0020:
      out += "list<!>";
      return;
    case 0x0021:
      out += "map<!,!>";
      return;
    case 0x0022:
      out += "set<!>";
      return;
    case 0x0030:
      out += "udt<!>";
      return;
    case 0x0031:
      out += "tuple<!>";
      return;
    default:
      break;
  }
  out += Fallback(t, n);
}

}  // namespace qb::proto::ruruz
