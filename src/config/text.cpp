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

// QuoteScan looks, once, for the first '"' from a byte on that no backslash
// escapes: the end of a quoted value.
class QuoteScan {
 public:
  explicit QuoteScan(size_t from) : next_(from) {}
  // Before is that quote when it comes before `limit`, else limit.
  size_t Before(std::string_view text, size_t limit) {
    for (; next_ < limit; ++next_) {
      if (text[next_] == '\\') {
        ++next_;
      } else if (text[next_] == '"') {
        return next_;
      }
    }
    return limit;
  }

 private:
  size_t next_;
};

// UserInfoScan reads a URL's bytes from its "//" on, once, for as long as
// they may be its user info: a user name (which may hold an '@', as the
// masking reads it), a ':', and no '@' after it yet. A password may hold
// "://", which begins no URL there.
class UserInfoScan {
 public:
  explicit UserInfoScan(size_t authority) : next_(authority) {}
  // Holds tells whether the bytes before `upto` are all in the user info and
  // past the ':' after its user name.
  bool Holds(std::string_view text, size_t upto) {
    for (; open_ && next_ < upto; ++next_) {
      const char c = text[next_];
      if (colon_ ? c == '@' : EndsUserName(c)) {
        open_ = false;
      } else if (c == ':') {
        colon_ = true;
      }
    }
    return open_ && colon_;
  }

 private:
  size_t next_;
  bool colon_ = false, open_ = true;
};

// URLTokens finds every "scheme://" of `text` that is not in the user info
// of the URL before it. A token runs to the next one or to the end of the
// text, and a token that a '"' opens (a quoted value of a message) to the
// closing '"', as do the tokens after it before that quote; so the tokens
// never overlap, and the text is read once.
std::vector<URLToken> URLTokens(std::string_view text) {
  std::vector<URLToken> tokens;
  bool quoted = false;  // the last token stands in a quoted value still open at its start
  QuoteScan quote(0);
  UserInfoScan info(0);
  for (size_t colon = text.find("://"); colon != std::string_view::npos; colon = text.find("://", colon + 1)) {
    size_t start = colon;
    while (start > 0 && IsSchemeByte(text[start - 1])) --start;
    while (start < colon && !IsAlpha(text[start])) ++start;
    if (start == colon) continue;
    if (!tokens.empty()) {
      const size_t close = quoted ? quote.Before(text, start) : start;
      if (close == start && info.Holds(text, start)) continue;
      tokens.back().end = close;
      quoted = quoted && close == start;
    }
    tokens.push_back({start, colon + 3, text.size()});
    if (!quoted && start > 0 && text[start - 1] == '"') {
      quoted = true;
      quote = QuoteScan(colon + 3);
    }
    info = UserInfoScan(colon + 3);
  }
  if (quoted) tokens.back().end = quote.Before(text, text.size());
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

bool HasURLScheme(std::string_view value) {
  size_t scheme = 0;
  while (scheme < value.size() && IsSchemeByte(value[scheme])) ++scheme;
  return !value.empty() && IsAlpha(value[0]) && value.substr(scheme, 3) == "://";
}

std::string RedactURLOption(std::string_view value) {
  if (HasURLScheme(value)) return RedactURLPasswords(value);
  // "//host" is read with the scheme alone implied.
  const std::string_view implied = value.starts_with("//") ? "http:" : "http://";
  return RedactURLPasswords(std::string(implied) + std::string(value)).substr(implied.size());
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
