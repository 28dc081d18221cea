#include "config/text.h"

#include <re2/re2.h>

namespace qb::config {

std::string RedactURLPasswords(std::string_view text) {
  // The scheme, "//", the user (no ':' or '@'), ':' and the password up to
  // the last '@' before the end of the authority.
  static const RE2 kUserInfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@:]*):[^\s/?#]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserInfo, std::string(R"(\1:)") + std::string(kPasswordMask) + "@");
  return out;
}

std::string ScrubUTF8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t got = 0;
    while (got < need && i + 1 + got < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1 + got]);
      bool ok = got == 0 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) break;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, need + 1));
    } else {
      out += kReplacement;
    }
    i += got + 1;
  }
  return out;
}

}  // namespace qb::config
