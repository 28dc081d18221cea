#include "proto/ruruz/statement.h"

#include <array>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <utility>

#include "core/digest/ruruz/custom_digest.h"
#include "core/ident/ident.h"
#include "queryagent/comment_sample.h"
#include "runtime/text.h"

namespace qb::proto::ruruz {
namespace {

using runtime::IsDigit;

bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// UuidAt: a bare 8-4-4-4-12 hexadecimal UUID starts at i and ends a word.
bool UuidAt(std::string_view t, size_t i) {
  if (t.size() - i < 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    char c = t[i + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !IsHex(c)) return false;
  }
  return i + 36 == t.size() || !IsWordByte(t[i + 36]);
}

// End of a quoted run that starts at i with `q` and doubles `q` to escape it.
size_t QuotedEnd(std::string_view t, size_t i, char q) {
  size_t j = i + 1;
  while (j < t.size()) {
    if (t[j] == q) {
      if (j + 1 < t.size() && t[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return t.size();
}

size_t NumberEnd(std::string_view t, size_t i) {
  size_t j = i;
  while (j < t.size() && IsDigit(t[j])) ++j;
  if (j < t.size() && t[j] == '.') {
    ++j;
    while (j < t.size() && IsDigit(t[j])) ++j;
  }
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k < t.size() && IsDigit(t[k])) {
      j = k;
      while (j < t.size() && IsDigit(t[j])) ++j;
    }
  }
  // Letters glued to the digits make it a word, not a number.
  while (j < t.size() && IsWordByte(t[j])) ++j;
  return j;
}

// QueryIdOf is the query id of a digest. An id is the MD5 of its digest and
// a workload repeats few statement shapes, so each decoding thread keeps the
// ids of the short digests it saw last.
uint64_t QueryIdOf(std::string_view digest) {
  constexpr size_t kEntries = 256;
  constexpr size_t kMaxCachedDigest = 256;
  struct Entry {
    std::string digest;
    uint64_t id = 0;
  };
  if (digest.empty() || digest.size() > kMaxCachedDigest) return core::ident::IDFromString(digest);
  thread_local std::array<Entry, kEntries> cache;
  Entry& e = cache[std::hash<std::string_view>{}(digest) % kEntries];
  if (e.digest != digest) {
    e.digest.assign(digest);
    e.id = core::ident::IDFromString(digest);
  }
  return e.id;
}

}  // namespace

bool HoldsPasswordKeyword(std::string_view digest) {
  static constexpr std::string_view kWord = "password";
  // Every byte of the word is a letter, which `| 0x20` folds to lower case
  // and no other byte to it.
  auto folds = [](char c, char lower) { return (static_cast<unsigned char>(c) | 0x20) == lower; };
  for (char first : {'p', 'P'}) {
    for (size_t i = digest.find(first); i != std::string_view::npos && i + kWord.size() <= digest.size();
         i = digest.find(first, i + 1)) {
      size_t k = 1;
      while (k < kWord.size() && folds(digest[i + k], kWord[k])) ++k;
      if (k == kWord.size()) return true;
    }
  }
  return false;
}

std::string MaskLiterals(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    const bool wordStart = i == 0 || !IsWordByte(t[i - 1]);
    if (c == '\'') {
      out.push_back('?');
      i = QuotedEnd(t, i, '\'');
    } else if (c == '$' && next == '$') {
      size_t end = t.find("$$", i + 2);
      out.push_back('?');
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else if (c == '"') {
      size_t end = QuotedEnd(t, i, '"');
      out.append(t.substr(i, end - i));
      i = end;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
      size_t end = t.find('\n', i);
      end = end == std::string_view::npos ? t.size() : end;
      out.append(t.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      size_t end = t.find("*/", i + 2);
      end = end == std::string_view::npos ? t.size() : end + 2;
      out.append(t.substr(i, end - i));
      i = end;
    } else if (wordStart && UuidAt(t, i)) {
      out.push_back('?');
      i += 36;
    } else if (wordStart && c == '0' && (next == 'x' || next == 'X')) {
      size_t j = i + 2;
      while (j < t.size() && IsWordByte(t[j])) ++j;
      out.push_back('?');
      i = j;
    } else if (wordStart && (IsDigit(c) || (c == '.' && IsDigit(next)))) {
      out.push_back('?');
      i = NumberEnd(t, i);
    } else if (IsWordByte(c)) {
      size_t j = i;
      while (j < t.size() && IsWordByte(t[j])) ++j;
      out.append(t.substr(i, j - i));
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::optional<StatementDigest> DigestStatement(std::string statement, TextKept kept) {
  const DecoderSettings& s = Settings();
  // Filled in place and returned as it is: the digest is six strings and a
  // vector, and each move of it whole would touch them all.
  std::optional<StatementDigest> out(std::in_place);
  StatementDigest& d = *out;
  // The digester writes over the statement, so the text is copied first:
  // no more of a long statement than a sample can carry.
  const size_t whole = statement.size();
  const bool cut =
      kept == TextKept::kSampleLimit && s.sampleTextLimit >= 0 && whole > static_cast<uint64_t>(s.sampleTextLimit);
  if (s.sampling) d.text = std::string(statement.data(), cut ? static_cast<size_t>(s.sampleTextLimit) : whole);
  auto r = core::digest::ruruz::CustomDigest(statement, s.digestFlags);
  if (r.digest.empty()) {
    out.reset();
    return out;
  }
  // The digest is the start of the statement's own buffer: keep it there
  // rather than copy it, and give back the room of a long text.
  if (r.digest.data() == statement.data()) {
    statement.resize(r.digest.size());
    if (statement.capacity() > 2 * statement.size() + 64) statement.shrink_to_fit();
    d.digest = std::move(statement);
  } else {
    d.digest = std::string(r.digest);
  }
  d.verb = std::move(r.verb);
  d.tags = std::move(r.tags);
  d.truncated = r.truncated;
  d.queryID = QueryIdOf(d.digest);
  if (!s.sampling) {
    d.textEmptyReason = std::string(kSamplingDisabled);
    return out;
  }
  if (HoldsPasswordKeyword(d.digest)) {
    d.text = MaskLiterals(d.text);
    d.masked = true;
  }
  d.validText = !queryagent::ApplyCommentsToSample(d.text, r.comments);
  if (cut && d.validText) d.textLength = whole;
  return out;
}

}  // namespace qb::proto::ruruz
