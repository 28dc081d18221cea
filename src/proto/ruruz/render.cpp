#include "proto/ruruz/render.h"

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

std::string DateText(int64_t days) {
  Civil c = CivilFromDays(days);
  std::string year = std::to_string(c.y < 0 ? -c.y : c.y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return runtime::Format("%s%s-%02d-%02d", c.y < 0 ? "-" : "", year, c.m, c.d);
}

std::string TimestampText(int64_t ms) {
  // secs * 1000 leaves the int64 range near INT64_MIN, so the fraction
  // comes from the remainder rather than from ms - secs * 1000.
  int64_t secs = FloorDiv(ms, 1000);
  int64_t frac = ms % 1000;
  if (frac < 0) frac += 1000;
  int64_t days = FloorDiv(secs, 86400);
  int64_t sod = secs - days * 86400;
  std::string out = DateText(days);
  out += runtime::Format("T%02d:%02d:%02d", sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string f = runtime::Format("%03d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// inet values print IPv4 (and IPv4-mapped IPv6) dotted, other IPv6 in RFC 5952 form.
std::string InetText(std::string_view b) { return xnet::IPString(xnet::IP(b.begin(), b.end())); }

std::string UuidText(std::string_view b) {
  std::string h = HexText(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string escapeString(std::string_view text) {
  std::string cut(text.size() > 98 ? text.substr(0, 96) : text);
  if (text.size() > 98) cut += "..";
  std::string out;
  out.reserve(cut.size() + 8);
  out.push_back('\'');
  for (char c : cut) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string decodeBigint(std::string_view bytes) {
  auto [negative, digits] = BigintParts(bytes);
  return negative ? "-" + digits : digits;
}

std::string decodeInteger(std::string_view bytes, bool allowBig) {
  switch (bytes.size()) {
    case 0:
      return "0";
    case 1:
    case 2:
    case 3:
    case 4:
    case 8: {
      unsigned bits = static_cast<unsigned>(bytes.size() * 8);
      uint64_t u = BigEndian(bytes);
      int64_t v = static_cast<int64_t>(u);
      if (bits < 64 && (u >> (bits - 1)) != 0) v = static_cast<int64_t>(u - (uint64_t{1} << bits));
      return std::to_string(v);
    }
    default:
      return allowBig ? decodeBigint(bytes) : std::string();
  }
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
  if (!value) return "null";
  std::string_view v = *value;
  const size_t n = v.size();
  switch (t) {
    case 0x0000:
      return runtime::Format("<!custom len=%d>", n);
    case 0x0001:
    case 0x000A:
    case 0x000D:
      return escapeString(v);
    case 0x0002:
    case 0x0005:
    case 0x0009:
    case 0x0012:
    case 0x0013:
    case 0x0014: {
      std::string s = decodeInteger(v, false);
      return s.empty() ? Fallback(t, n) : s;
    }
    case 0x0003:
      if (n == 0) return "''";
      if (n <= 49) return "0x" + HexText(v);
      return "0x" + HexText(v.substr(0, 48)) + "..";
    case 0x0004:
      if (n != 1) break;
      return v[0] != 0 ? "true" : "false";
    case 0x0006:
      if (n < 4 || n > kMaxBigNumberLen) break;
      return decodeDecimal(v);
    case 0x0007: {
      if (n != 8) break;
      uint64_t u = BigEndian(v);
      double d;
      std::memcpy(&d, &u, sizeof d);
      return runtime::FloatText(d);
    }
    case 0x0008: {
      if (n != 4) break;
      uint32_t u = static_cast<uint32_t>(BigEndian(v));
      float f;
      std::memcpy(&f, &u, sizeof f);
      return runtime::FloatText(f);
    }
    case 0x000B:
      if (n != 8) break;
      return Quoted(TimestampText(static_cast<int64_t>(BigEndian(v))));
    case 0x000C:
    case 0x000F:
      if (n != 16) break;
      return UuidText(v);
    case 0x000E:
      if (n > kMaxBigNumberLen) break;
      return decodeInteger(v, true);
    case 0x0010:
      if (n != 4 && n != 16) break;
      return Quoted(InetText(v));
    case 0x0011:
      if (n == 0) return "0";
      if (n != 4) break;
      return Quoted(DateText(static_cast<int64_t>(BigEndian(v)) - (int64_t{1} << 31)));
    case 0x0020:
      return "list<!>";
    case 0x0021:
      return "map<!,!>";
    case 0x0022:
      return "set<!>";
    case 0x0030:
      return "udt<!>";
    case 0x0031:
      return "tuple<!>";
    default:
      break;
  }
  return Fallback(t, n);
}

}  // namespace qb::proto::ruruz
