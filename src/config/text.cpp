#include "config/text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/text.h"

namespace qb::config {

namespace {

using runtime::IsAlpha;
using runtime::IsDigit;

bool IsSchemeByte(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
// A user name never holds a byte that ends an authority or a word.
bool EndsUserName(char c) { return std::string_view("/?#\t\n\v\f\r ").find(c) != std::string_view::npos; }

// URLToken is where one URL stands in a text: its scheme, the byte after its
// "//", and its end.
struct URLToken {
  size_t scheme, authority, end;
};

// ClosingQuote is the first '"' in [from, limit) that no backslash escapes,
// else limit.
size_t ClosingQuote(std::string_view text, size_t from, size_t limit) {
  for (size_t i = from; i < limit; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return limit;
}

// InUserInfo tells whether `span`, the bytes from a URL's "//" on, is still
// in that URL's user info: past the ':' after a user name and before any
// '@'. A password may hold "://", which begins no URL there.
bool InUserInfo(std::string_view span) {
  const size_t colon = span.find(':');
  if (colon == std::string_view::npos || span.find('@') != std::string_view::npos) return false;
  const std::string_view user = span.substr(0, colon);
  return std::none_of(user.begin(), user.end(), EndsUserName);
}

// URLTokens finds every "scheme://" of `text` that is not in the user info
// of the URL before it. A token runs to the next one or to the end of the
// text, and a token that a '"' opens (a quoted value of a message) to the
// closing '"', as do the tokens after it before that quote; so the tokens
// never overlap.
std::vector<URLToken> URLTokens(std::string_view text) {
  std::vector<URLToken> tokens;
  bool quoted = false;  // the last token stands in a quoted value still open at its start
  for (size_t colon = text.find("://"); colon != std::string_view::npos; colon = text.find("://", colon + 1)) {
    size_t start = colon;
    while (start > 0 && IsSchemeByte(text[start - 1])) --start;
    while (start < colon && !IsAlpha(text[start])) ++start;
    if (start == colon) continue;
    bool carried = false;
    if (!tokens.empty()) {
      URLToken& last = tokens.back();
      const size_t close = quoted ? ClosingQuote(text, last.authority, start) : start;
      if (close == start) {
        if (InUserInfo(text.substr(last.authority, start - last.authority))) continue;
        carried = quoted;
      }
      last.end = close;
    }
    tokens.push_back({start, colon + 3, text.size()});
    quoted = carried || (start > 0 && text[start - 1] == '"');
  }
  if (quoted) tokens.back().end = ClosingQuote(text, tokens.back().authority, text.size());
  return tokens;
}

}  // namespace

std::string RedactURLPasswords(std::string_view text) {
  // A password that is not percent-encoded may hold '/', '?', '#', '@' or a
  // space, and then the URL does not parse as its writer meant. So the
  // password runs from the first ':' of the user info to the last '@' of the
  // token, not to the end of a well-formed authority: an '@' in a path is
  // masked with it, which is the safe side.
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const URLToken& t : URLTokens(text)) {
    const std::string_view token = text.substr(t.authority, t.end - t.authority);
    const size_t at = token.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = token.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view user = token.substr(0, colon);
    if (std::any_of(user.begin(), user.end(), EndsUserName)) continue;
    out.append(text.substr(copied, t.authority + colon + 1 - copied));
    out.append(kPasswordMask);
    copied = t.authority + at;
  }
  out.append(text.substr(copied));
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
