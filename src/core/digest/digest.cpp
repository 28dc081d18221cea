// The query normaliser: one forward pass over the caller's buffer that reads
// at the read index `i_` and writes the digest at the write index `j_` into
// the same bytes. A token starts only before `limit_`, the length limit in
// effect, and is read to its end, but no byte at or past `readEnd_` is read.
//
// The scanner's methods fall in four groups, declared and defined in this
// order:
//   - lexing: Run (the set-up and the finish), Scan (the token loop, which
//     holds the two indexes in a local Cursor and reads the common tokens
//     itself), Step (the dispatch of the other tokens at i_) and the readers
//     of literals, numbers, words, quoted names and operators;
//   - comments and tags: line and block comments (Comment, BlockComment,
//     LineComment), the collected comment text (ReadComment, AddComment) and
//     the tags of block comments (ExtractTags);
//   - lists and groups: IN and VALUES lists, arrays, parenthesised groups and
//     their repetitions, sub-selects and statement separators (OpenParen,
//     CloseParen, InList, ValuesList, Array, RepeatedGroup, SubSelect,
//     Semicolon);
//   - stripping: select, update and insert columns, tables and conditions
//     (Context, StripClauses, Replace, TableReplace).
//
// Every rule below is part of the query id (the id is derived from the digest
// bytes and stored by the service), including the odd ones: look-backs read
// the shared buffer as it stands, positions of the digest are compared with
// read positions, and a word is tested for literal endings without a word
// boundary. Do not "fix" such rules; they would split query families.

#include "core/digest/digest.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/digest/settings.h"

namespace qb::core::digest {
namespace {

using Pos = std::ptrdiff_t;

// Recursive scans (sub-selects and multi-statement rests) nest at most this
// deep, so that a text with the length limit off can neither exhaust the
// stack nor take quadratic time; the top-level scan is not counted.
constexpr int kMaxDepth = 1024;
// The repeated-group step looks at most this many closings back.
constexpr Pos kMaxGroupLookback = 64;

enum : uint8_t {
  kWS = 1,
  kWord = 2,  // A-Z a-z 0-9 _
  kHex = 4,   // 0-9 a-f A-F
  kDigit = 8,
  kLower = 16,
  kUpper = 32,
  kTerm = 64,    // isValueTerminator
  kPlain = 128,  // starts no token but itself, whatever the flags: copied by Punctuation
};

constexpr auto kClass = [] {
  struct T {
    uint8_t v[256] = {};
  } t;
  for (int c = 0; c <= 0x20; ++c) t.v[c] |= kWS;
  t.v[0xA0] |= kWS;
  for (int c = '0'; c <= '9'; ++c) t.v[c] |= kWord | kHex | kDigit;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] |= kWord | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] |= kWord | kUpper;
  for (int c = 'a'; c <= 'f'; ++c) t.v[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t.v[c] |= kHex;
  t.v[static_cast<unsigned char>('_')] |= kWord;
  for (uint8_t& v : t.v) {
    if (v & kWord) v |= kTerm;
  }
  for (char c : std::string_view("\"`#*+-/<=>%;")) t.v[static_cast<unsigned char>(c)] |= kTerm;
  // The bytes that open a comment, a literal, a quoted name or a number in
  // some dialect, or that join names and statements, are not plain.
  constexpr std::string_view kOpeners = "/*-#'\"_$`+.;";
  for (int c = 0; c < 256; ++c) {
    if (!(t.v[c] & (kWS | kWord)) && kOpeners.find(static_cast<char>(c)) == std::string_view::npos) t.v[c] |= kPlain;
  }
  return t;
}();

// kLetterFold is a letter folded to lower case, and 0 for every other byte:
// the letters of a word, most of its bytes, are copied by one lookup each.
constexpr auto kLetterFold = [] {
  struct T {
    char v[256] = {};
  } t;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = static_cast<char>(c + ('a' - 'A'));
  return t;
}();

// kFold is the digest form of a word byte, an upper-case letter folded to
// lower case, and 0 for every byte that ends a word: the copy of a word
// looks up each byte once.
constexpr auto kFold = [] {
  struct T {
    char v[256] = {};
  } t;
  for (int c = 0; c < 256; ++c) {
    if (kClass.v[c] & kUpper) {
      t.v[c] = static_cast<char>(c + ('a' - 'A'));
    } else if (kClass.v[c] & kWord) {
      t.v[c] = static_cast<char>(c);
    }
  }
  return t;
}();

inline bool Is(char c, uint8_t cls) { return (kClass.v[static_cast<unsigned char>(c)] & cls) != 0; }
inline bool IsWS(char c) { return Is(c, kWS); }
inline bool IsWordByte(char c) { return Is(c, kWord); }
inline bool IsDigit(char c) { return Is(c, kDigit); }
inline bool IsLower(char c) { return Is(c, kLower); }
inline bool IsUpper(char c) { return Is(c, kUpper); }
inline bool IsAlpha(char c) { return Is(c, kLower | kUpper); }
inline bool IsAlnum(char c) { return Is(c, kLower | kUpper | kDigit); }
inline bool IsHex(char c) { return Is(c, kHex); }
inline bool IsHexLetter(char c) { return Is(c, kHex) && !Is(c, kDigit); }
inline char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFold(const char* a, std::string_view b) {
  for (size_t k = 0; k < b.size(); ++k) {
    if (Lower(a[k]) != Lower(b[k])) return false;
  }
  return true;
}

bool IsOneOf(std::string_view w, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list) {
    if (w == s) return true;
  }
  return false;
}

// NormalValue writes digestValue(value, digestRule) into `out`.
void NormalValue(std::string_view value, bool digestRule, std::string& out) {
  if (!digestRule) {
    // Written through a pointer into room made once: the plain rule never
    // writes more bytes than it reads.
    out.resize(value.size());
    char* const o = out.data();
    size_t n = 0;
    for (char c : value) {
      if (const char f = kFold.v[static_cast<unsigned char>(c)]; f != 0) {
        o[n++] = f;
      } else if (n > 0 && o[n - 1] != '_') {
        o[n++] = '_';
      }
    }
    out.resize(n);
    return;
  }
  out.assign(value);
  const size_t len = out.size();
  size_t n = 0;
  size_t digit = std::string::npos;     // D
  size_t hexStart = std::string::npos;  // H: the hex run still open at the end of the run
  for (; n < len; ++n) {
    char& c = out[n];
    if (IsUpper(c)) c = Lower(c);
    if (c == ':' || c == '=') c = '_';
    if (IsDigit(c)) {
      if (digit == std::string::npos) digit = n;
      if (hexStart == std::string::npos) hexStart = n;
    } else if (IsLower(c)) {
      if (IsHex(c)) {
        if (hexStart == std::string::npos) hexStart = n;
      } else {
        hexStart = std::string::npos;
      }
    } else if (c != '_') {
      break;
    }
  }
  if (n == 0 || digit == 0 || (hexStart == 0 && len >= 4)) {
    out.clear();
    return;
  }
  size_t cut;
  if (digit == std::string::npos) {
    cut = hexStart != std::string::npos && hexStart >= 1 && n - hexStart >= 4 ? hexStart : n;
  } else {
    cut = hexStart != std::string::npos && hexStart > 0 && hexStart < digit ? hexStart : digit;
  }
  if (cut == len) return;
  if (cut > 0 && out[cut - 1] == '_') {
    out.resize(cut);
  } else {
    out[cut] = '_';
    out.resize(cut + 1);
  }
}

std::atomic<uint64_t> writeAheadCount{0};

// PosStack is a stack of digest positions that lives inline while small.
class PosStack {
 public:
  Pos size() const { return size_; }
  Pos operator[](Pos k) const { return data()[k]; }
  void push(Pos v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
      heap_.push_back(v);
    }
    ++size_;
  }
  void cut(Pos n) {
    if (size_ > kInline) heap_.resize(static_cast<size_t>(std::max(n, kInline)));
    size_ = n;
  }

 private:
  static constexpr Pos kInline = 16;
  const Pos* data() const { return size_ > kInline ? heap_.data() : inline_; }
  Pos inline_[kInline];
  Pos size_ = 0;
  std::vector<Pos> heap_;
};

// Shared is the state every scan of one Digest call shares.
struct Shared {
  uint32_t flags;
  char d0, d1;
  std::vector<Tag>* tags;
  std::string* comments;
  int depth = 0;
  bool prefixes = false;  // collapsible prefixes are configured
};

// Cursor is the scan's pair of positions: the read index i and the write
// index j.
struct Cursor {
  Pos i;
  Pos j;
};

struct ScanOut {
  Pos len = 0;
  Pos last = -1;
  bool hitParen = false;
  bool stop = false;
  bool truncated = false;
  std::string verb;
};

class Scanner {
 public:
  Scanner(char* text, Pos textLen, bool inSubselect, Shared& sh)
      : buf_(text), textLen_(textLen), sub_(inSubselect), sh_(sh), flags_(sh.flags) {}
  ScanOut Run();

 private:
  bool Has(uint32_t bit) const { return (flags_ & bit) != 0; }
  bool Mysql() const { return Has(SqlDigestFlags::mysql); }
  bool Pgsql() const { return Has(SqlDigestFlags::pgsql); }
  bool Ruruz() const { return Has(SqlDigestFlags::ruruz); }
  bool Ansi() const { return Has(SqlDigestFlags::ansi_quotes); }

  void Put(char c) { buf_[j_++] = c; }
  Cursor At() const { return {i_, j_}; }
  void Set(Cursor at) {
    i_ = at.i;
    j_ = at.j;
  }
  void PutBytes(std::string_view s) {
    std::memcpy(buf_ + j_, s.data(), s.size());
    j_ += static_cast<Pos>(s.size());
  }
  // EndsWith says whether the digest up to `end` ends with s.
  bool EndsWith(Pos end, std::string_view s) const {
    Pos m = static_cast<Pos>(s.size());
    return end >= m && std::memcmp(buf_ + end - m, s.data(), s.size()) == 0;
  }
  std::string_view Written(Pos from, Pos to) const {
    return to > from ? std::string_view(buf_ + from, static_cast<size_t>(to - from)) : std::string_view();
  }
  Pos SkipWS(Pos k, Pos limit) const {
    while (k < limit && IsWS(buf_[k])) ++k;
    return k;
  }

  // Lexing. The const routines read from a text position up to readEnd_.
  // The readers of the common tokens take a Cursor and give it back; the
  // others read and write i_ and j_, which are stored from the cursor before
  // such a call (Set) and read back after it (At).
  //
  // Reader is the reader Scan is to call for a token, or none when the token
  // has been read.
  enum class Reader : uint8_t { kNone, kWord, kPunctuation };
  void Scan();
  Reader Step(char c);
  Pos LiteralEnd(char c) const;
  Pos StringEnd(Pos q0, char q, char alt, bool doubled) const;
  Pos SingleQuotedEnd(Pos q0) const { return StringEnd(q0, '\'', Mysql() && !Ansi() ? '"' : 0, Pgsql() && !Mysql()); }
  Pos DollarQuotedEnd() const;
  Pos NumberLen(Pos k, Pos j) const;
  Cursor Number(Cursor at, char c) const;
  bool MayBeUuid(Pos k) const { return readEnd_ - k >= 36 && buf_[k + 8] == '-'; }
  bool Uuid(Pos k) const;
  bool HexLookahead(Pos k) const;
  Pos HexRun(Pos k) const {
    Pos t = k;
    while (t < readEnd_ && IsHex(buf_[t])) ++t;
    return t - k;
  }
  Cursor HexCollapse(Cursor at) const;
  bool TryPrefix(Pos end);
  void QuotedIdent();
  Cursor Word(Cursor at);
  Cursor Dot(Cursor at) const;
  Cursor Punctuation(Cursor at, char c);
  Cursor Operator(Cursor at) const;

  // Comments and tags.
  bool Comment(char c);
  void BlockComment();
  void LineComment(Pos from);
  Pos CommentClose(Pos s) const;
  Pos ReadComment(Pos k, bool* followedByWS);
  void AddComment(const char* p, Pos n);
  void ExtractTags(Pos s, Pos e);

  // Lists and groups.
  void OpenParen();
  void CloseParen();
  void InList();
  void ValuesList();
  void Array();
  void RepeatedGroup();
  void SubSelect(Pos o);
  void Semicolon();

  // Stripping.
  void Context(Pos o);  // the word just written, to the stripping; called only while some is on
  void StripClauses(Pos a);
  void Replace(Pos s, Pos e, std::string_view marker);
  void TableReplace();

  char* buf_;             // the text, read at i_ and overwritten by the digest at j_
  const Pos textLen_;     // of the text at buf_
  const bool sub_;        // a sub-select's scan, which ends at its closing parenthesis
  Shared& sh_;            // what every scan of one Digest call shares
  const uint32_t flags_;  // SqlDigestFlags
  Pos limit_ = 0;         // no token starts at or past it
  Pos readEnd_ = 0;       // no byte at or past it is read
  Pos i_ = 0;             // read index
  Pos j_ = 0;             // write index: the digest so far is buf_[0, j_)
  bool truncated_ = false;
  bool versionComment_ = false;
  bool hitParen_ = false;
  bool done_ = false;          // go straight to the finish
  bool stop_ = false;          // insert stripping finished this scan or one below
  bool insertReturn_ = false;  // the insert rule returns without the finish (done_ is set too)
  int depth_ = 0;
  PosStack openings_, closings_;

  // Column, table and condition stripping.
  bool stripSel_ = false, stripUpd_ = false, stripIns_ = false, stripTables_ = false, stripCond_ = false;
  bool stripAny_ = false;  // some stripping was on at the start; Context does nothing once none is
  Pos selPos_ = -1, selEnd_ = -1, updPos_ = -1, updEnd_ = -1, insPos_ = -1, wherePos_ = -1, whereEnd_ = -1;
  int columnsRef_ = 0;  // 1: selPos_, 2: updPos_
  int selDepth_ = 0;
  bool setDepthSet_ = false;
  int setDepth_ = 0;
  bool explain_ = false, selectSeen_ = false;
  Pos tablesStart_ = -1, tablesEnd_ = -1;
  bool expectName_ = false;
  std::vector<std::string> tables_;
};

// ---- Lexing

Pos Scanner::StringEnd(Pos q0, char q, char alt, bool doubled) const {
  Pos k = q0 + 1;
  for (;;) {
    if (k >= readEnd_) return readEnd_;
    const void* f = std::memchr(buf_ + k, q, static_cast<size_t>(readEnd_ - k));
    if (f == nullptr) return readEnd_;
    Pos p = static_cast<const char*>(f) - buf_;
    if (doubled && q == '\'' && p + 1 < readEnd_ && buf_[p + 1] == q) {
      k = p + 2;
      continue;
    }
    Pos bs = 0;
    for (Pos t = p - 1; t > q0 && buf_[t] == '\\'; --t) ++bs;
    if (bs & 1) {
      k = p + 1;
      continue;
    }
    Pos w = SkipWS(p + 1, readEnd_);
    if (w < readEnd_ && buf_[w] == q) {
      k = w + 1;
      continue;
    }
    if (alt != 0 && w < readEnd_ && buf_[w] == alt) {
      std::swap(q, alt);
      k = w + 1;
      continue;
    }
    return p + 1;
  }
}

// NumberLen is the length of the number at k, or 0; `j` is the write index,
// whose byte before tells a leading '.' from a qualified name's.
Pos Scanner::NumberLen(Pos k, Pos j) const {
  Pos s = k;
  if (s < readEnd_ && (buf_[s] == '-' || buf_[s] == '+')) ++s;
  const bool sign = s > k;
  if (readEnd_ - s >= 2 && buf_[s] == '0' && (buf_[s + 1] == 'x' || buf_[s + 1] == 'b')) {
    Pos t = s + 2;
    while (t < readEnd_ && IsHex(buf_[t])) ++t;
    if (t < readEnd_ && IsWordByte(buf_[t])) return 0;
    return t - k;
  }
  Pos t = s;
  Pos digits = 0;
  while (t < readEnd_ && IsDigit(buf_[t])) ++t, ++digits;
  if (t < readEnd_ && buf_[t] == '.') {
    if (digits == 0 && !sign && j > 0 && (buf_[j - 1] == '?' || IsWordByte(buf_[j - 1]))) return 0;
    ++t;
    while (t < readEnd_ && IsDigit(buf_[t])) ++t, ++digits;
  }
  if (digits == 0) return 0;
  if (t < readEnd_ && (buf_[t] == 'e' || buf_[t] == 'E')) {
    ++t;
    if (t < readEnd_ && (buf_[t] == '-' || buf_[t] == '+')) ++t;
    while (t < readEnd_ && IsDigit(buf_[t])) ++t;
  }
  if (t < readEnd_ && IsWordByte(buf_[t])) return 0;
  return t - k;
}

// Uuid says whether a UUID starts at k, where MayBeUuid holds. Nearly every
// word is no UUID: its ninth byte is no dash, a test cheaper than the hex
// run before it and made before the call.
bool Scanner::Uuid(Pos k) const {
  static constexpr Pos kOff[5] = {0, 9, 14, 19, 24};
  static constexpr Pos kLen[5] = {8, 4, 4, 4, 12};
  for (int g = 0; g < 5; ++g) {
    if (HexRun(k + kOff[g]) != kLen[g]) return false;
    if (g < 4 && buf_[k + kOff[g] + kLen[g]] != '-') return false;
  }
  return true;
}

bool Scanner::HexLookahead(Pos k) const {
  Pos t = k;
  while (t < readEnd_ && IsHexLetter(buf_[t])) ++t;
  return t > k && t < readEnd_ && IsDigit(buf_[t]);
}

ScanOut Scanner::Run() {
  const int64_t m = MaxDigestLen();
  if (Has(SqlDigestFlags::no_length_limit) || textLen_ <= m) {
    limit_ = readEnd_ = textLen_;
  } else {
    limit_ = static_cast<Pos>(m);
    readEnd_ = std::min<Pos>(textLen_, static_cast<Pos>(m) + 63);
  }
  truncated_ = limit_ < readEnd_;
  ScanOut out;
  if (limit_ == 0) return out;

  const bool t = truncated_;
  stripSel_ = Has(SqlDigestFlags::strip_select_columns) || (t && Has(SqlDigestFlags::strip_select_columns_ontruncate));
  stripUpd_ = Has(SqlDigestFlags::strip_update_columns) || (t && Has(SqlDigestFlags::strip_update_columns_ontruncate));
  stripIns_ = Has(SqlDigestFlags::strip_insert_columns);
  stripTables_ =
      Has(SqlDigestFlags::strip_select_tables_always) || (t && Has(SqlDigestFlags::strip_select_tables_ontruncate));
  stripCond_ = Has(SqlDigestFlags::strip_conditions_always) || (t && Has(SqlDigestFlags::strip_conditions_ontruncate));
  stripAny_ = stripSel_ || stripUpd_ || stripIns_ || stripTables_ || stripCond_;

  i_ = SkipWS(0, readEnd_);
  Scan();
  if (insertReturn_) {
    out.len = j_;
    out.last = i_ - 1;
    out.stop = true;
    if (!sub_) out.verb = getVerb(Written(0, j_));
    return out;
  }

  TableReplace();
  StripClauses(limit_);
  while (j_ > 0 && (buf_[j_ - 1] == ' ' || buf_[j_ - 1] == ';')) --j_;
  out.last = i_ - 1;
  out.hitParen = hitParen_;
  out.stop = stop_;
  out.truncated = truncated_;
  if (!sub_) {
    out.verb = getVerb(Written(0, j_));
    Pos cut = j_;
    const std::string_view d = Written(0, j_);
    for (const std::string& sw : internal::Stopwords()) {
      size_t pos = d.find(sw);
      if (pos != std::string_view::npos && static_cast<Pos>(pos) < cut) cut = static_cast<Pos>(pos + sw.size());
    }
    j_ = cut;
  }
  out.len = j_;
  return out;
}

// Scan reads the tokens from i_ on. White space, words, punctuation and
// numbers, nearly every token, are read on the cursor in locals: kept in
// members, the cursor would be stored and loaded again around every byte
// written, as a store through the text may alias them. Word and Punctuation
// are called from one place each, so that they are inlined here. The order
// of the tests is part of the digest: a byte that could start two tokens is
// read as the first that matches.
void Scanner::Scan() {
  char* const buf = buf_;
  const Pos limit = limit_, readEnd = readEnd_;
  Cursor at = At();
  while (at.i < limit && !done_) {
    if (at.j > at.i) writeAheadCount.fetch_add(1, std::memory_order_relaxed);
    const char c = buf[at.i];
    const uint8_t k = kClass.v[static_cast<unsigned char>(c)];
    if (k & kWS) {
      // A run of white space is one blank. The byte at i stays white space
      // when the blank is written over it.
      if (at.j > 0 && buf[at.j - 1] != ' ') buf[at.j++] = ' ';
      at.i = SkipWS(at.i + 1, readEnd);
      continue;
    }
    Reader r;
    if (k & kPlain) {
      // Punctuation and digits fail every test of Step but their own, so
      // they skip the others.
      r = Reader::kPunctuation;
    } else if ((k & (kLower | kUpper)) && !(at.i + 1 < limit && buf[at.i + 1] == '\'')) {
      // A letter starts a comment, a quoted name or a number never, and a
      // literal only with a quote right after it: every other one is a
      // word, the most common token, sent there at once.
      r = Reader::kWord;
    } else if (c == '\'') {
      // A quote opens no comment, so it starts a string literal in every
      // dialect: the second most common token.
      at.i = SingleQuotedEnd(at.i);
      buf[at.j++] = '?';
      continue;
    } else if (c == '.') {
      // A dot opens no comment, literal or quoted name: it starts a number
      // (".5") or joins a qualified name, but inside a version comment,
      // where it is punctuation.
      const Cursor next = Number(at, c);
      if (next.i != at.i) {
        at = next;
        continue;
      }
      if (!versionComment_) {
        at = Dot(at);
        continue;
      }
      r = Reader::kPunctuation;
    } else if (k & kDigit) {
      const Cursor next = Number(at, c);
      if (next.i != at.i) {
        at = next;
        continue;
      }
      r = Reader::kWord;
    } else {
      Set(at);
      r = Step(c);
      at = At();
    }
    if (r == Reader::kWord) {
      at = Word(at);
    } else if (r == Reader::kPunctuation) {
      at = Punctuation(at, c);
    }
  }
  Set(at);
}

// Step reads the token at i_ that starts with c, one that Scan does not read
// itself, or answers the reader that is to read it.
Scanner::Reader Scanner::Step(char c) {
  if (Comment(c)) return Reader::kNone;
  if (const Pos end = LiteralEnd(c); end >= 0) {
    i_ = end;
    Put('?');
    return Reader::kNone;
  }
  if ((Mysql() && c == '`') || (Ansi() && c == '"')) {
    QuotedIdent();
    return Reader::kNone;
  }
  if (const Cursor next = Number(At(), c); next.i != i_) {
    Set(next);
    return Reader::kNone;
  }
  if (IsAlnum(c)) return Reader::kWord;
  if (c == ';') {
    Semicolon();
    return Reader::kNone;
  }
  return Reader::kPunctuation;
}

// LiteralEnd is the position after the string literal that starts at i_
// (with its prefix or character-set introducer), or -1 when none starts
// there.
Pos Scanner::LiteralEnd(char c) const {
  const bool next = i_ + 1 < limit_;
  if ((c == 'x' || c == 'X' || c == 'b' || c == 'B') && next && buf_[i_ + 1] == '\'') return SingleQuotedEnd(i_ + 1);
  if (Pgsql() && (c == 'e' || c == 'E') && next && buf_[i_ + 1] == '\'') return SingleQuotedEnd(i_ + 1);
  if (Mysql()) {
    if (c == '"' && !Ansi()) return StringEnd(i_, '"', '\'', false);
    if ((c == 'N' || c == 'n') && i_ < limit_ - 1 && buf_[i_ + 1] == '\'') return SingleQuotedEnd(i_ + 1);
    if (c == '_' && i_ + 2 < limit_) {
      Pos t = i_ + 1;
      while (t < readEnd_ && IsAlnum(buf_[t])) ++t;
      if (t > i_ + 1) {
        Pos w = SkipWS(t, readEnd_);
        if (w < limit_ && buf_[w] == '\'') return StringEnd(w, '\'', Ansi() ? 0 : '"', false);
        if (w < limit_ && !Ansi() && buf_[w] == '"') return StringEnd(w, '"', '\'', false);
      }
    }
  }
  if (Pgsql() && c == '$' && (!next || !IsDigit(buf_[i_ + 1]))) return DollarQuotedEnd();
  return -1;
}

// DollarQuotedEnd is the position after the dollar-quoted string at i_: its
// tag runs to the next '$' and closes it where the same tag stands again.
Pos Scanner::DollarQuotedEnd() const {
  const void* f = i_ + 1 < readEnd_ ? std::memchr(buf_ + i_ + 1, '$', static_cast<size_t>(readEnd_ - i_ - 1)) : nullptr;
  if (f == nullptr) return limit_;
  Pos tagEnd = static_cast<const char*>(f) - buf_ + 1;
  Pos tagLen = tagEnd - i_;
  const void* g = memmem(buf_ + tagEnd, static_cast<size_t>(readEnd_ - tagEnd), buf_ + i_, static_cast<size_t>(tagLen));
  return g == nullptr ? limit_ : static_cast<const char*>(g) - buf_ + tagLen;
}

// Number writes a number at the cursor as '?', keeping a sign that follows a
// value or a name (it is an operator there), and gives back the cursor after
// it; the cursor as it was when no number starts there.
Cursor Scanner::Number(Cursor at, char c) const {
  const Pos n = IsDigit(c) || c == '-' || c == '+' || c == '.' ? NumberLen(at.i, at.j) : 0;
  if (n <= 0) return at;
  char* const buf = buf_;
  Pos j = at.j;
  if (c == '-' || c == '+') {
    const bool after = j > 0 && (buf[j - 1] == '?' || buf[j - 1] == '_' || IsLower(buf[j - 1]));
    const bool afterSpacedValue = j >= 2 && buf[j - 1] == ' ' && buf[j - 2] == '?';
    if (after || afterSpacedValue) buf[j++] = c;
  }
  if (j < limit_) buf[j++] = '?';
  return {at.i + n, j};
}

// Dot joins a qualified name: no blank on either side of the '.'.
Cursor Scanner::Dot(Cursor at) const {
  if (at.j > 0 && buf_[at.j - 1] == ' ') {
    buf_[at.j - 1] = '.';
  } else {
    buf_[at.j++] = '.';
  }
  return {SkipWS(at.i + 1, limit_), at.j};
}

// Punctuation copies any other byte and starts the rule it opens.
Cursor Scanner::Punctuation(Cursor at, char c) {
  buf_[at.j++] = c;
  ++at.i;
  switch (c) {
    case '[':
      if (!Pgsql()) return at;
      Set(at);
      Array();
      return At();
    case '(':
      Set(at);
      OpenParen();
      return At();
    case ')':
      Set(at);
      CloseParen();
      return At();
    case '=':
    case '<':
    case '>':
      return Operator(at);
    case '!':
    case ':':
      if (at.i < limit_ && buf_[at.i] == '=') return Operator(at);
      return at;
    default:
      return at;
  }
}

// TryPrefix writes a configured collapsible prefix found at i_ and collapses
// the word tail after it; `end` bounds where the prefix may end.
bool Scanner::TryPrefix(Pos end) {
  if (!sh_.prefixes) return false;
  for (const std::string& pf : internal::CollapsiblePrefixes()) {
    const Pos m = static_cast<Pos>(pf.size());
    if (i_ + m < end && EqualFold(buf_ + i_, pf)) {
      PutBytes(pf);
      i_ += m;
      Pos w = i_;
      while (w < readEnd_ && IsWordByte(buf_[w])) ++w;
      if (w > i_) Put('?');
      i_ = w;
      return true;
    }
  }
  return false;
}

Cursor Scanner::HexCollapse(Cursor at) const {
  const Pos h = HexRun(at.i);
  Pos s = 0;
  while (s < at.j && (IsHex(buf_[at.j - 1 - s]) || buf_[at.j - 1 - s] == '?')) ++s;
  if (s > 1 || h > 1) {
    at.j -= s;
  } else if (s == 1 && buf_[at.j - 1] == '?') {
    at.j -= 1;
  }
  buf_[at.j++] = '?';
  at.i += h;
  return at;
}

void Scanner::QuotedIdent() {
  const char q = buf_[i_];
  const Pos end = StringEnd(i_, q, 0, false);
  const Pos o = j_;
  Put(q);
  ++i_;
  bool atStart = true;
  while (i_ < end) {
    if (atStart) {
      atStart = false;
      if (TryPrefix(end)) continue;
    }
    const char c = buf_[i_];
    if (IsDigit(c) || (IsHexLetter(c) && buf_[i_ - 1] == '_' && HexLookahead(i_))) {
      Set(HexCollapse(At()));
      continue;
    }
    Put(Lower(c));
    ++i_;
    if (c == '.') atStart = true;
  }
  if (j_ > limit_) j_ = o + 1;
  if (stripTables_ && j_ > o + 1 && expectName_ && !versionComment_ && tablesEnd_ < 0) {
    tables_.emplace_back(Written(o, j_));
    expectName_ = false;
  }
}

Cursor Scanner::Word(Cursor at) {
  const Pos o = at.j;
  const Pos wordStart = at.i;
  if (sh_.prefixes) {
    Set(at);
    if (TryPrefix(limit_)) return At();
  }
  char* const buf = buf_;
  const Pos readEnd = readEnd_;
  if (Ruruz() && MayBeUuid(at.i) && Uuid(at.i)) {
    buf[at.j++] = '?';
    at.i += 36;
  }
  // A digit, or a hexadecimal letter right after a '_' that leads to a
  // digit, starts a collapsed hex run. Right after a run the byte before is
  // no '_', so only the word's first byte and those after a '_' take the
  // letter test.
  if (at.i > 0 && buf[at.i - 1] == '_' && at.i < readEnd && IsHexLetter(buf[at.i]) && HexLookahead(at.i)) {
    at = HexCollapse(at);
  }
  // The copy runs on pointers in locals: stores through the char buffer
  // could alias the members and would force a reload per byte. A letter,
  // most of a word's bytes, is the straight path through the loop.
  const char* const end = buf + readEnd;
  const char* r = buf + at.i;
  char* w = buf + at.j;
  while (r < end) {
    if (const char f = kLetterFold.v[static_cast<unsigned char>(*r)]; f != 0) [[likely]] {
      *w++ = f;
      ++r;
      continue;
    }
    if (*r == '_') {
      *w++ = '_';
      ++r;
      if (!(r < end && IsHexLetter(*r) && HexLookahead(r - buf))) continue;
    } else if (!IsDigit(*r)) {
      break;
    }
    const Cursor run = HexCollapse({r - buf, w - buf});
    r = buf + run.i;
    w = buf + run.j;
  }
  at = {r - buf, w - buf};
  Pos& j = at.j;
  // Every literal ending below ends in "ll", "ue" or "se": the other words,
  // "where" and "table" among them, are spared the five comparisons.
  const bool literalEnding = j > 5 && ((buf[j - 1] == 'l' && buf[j - 2] == 'l') ||
                                       (buf[j - 1] == 'e' && (buf[j - 2] == 'u' || buf[j - 2] == 's')));
  if (literalEnding &&
      (EndsWith(j, "=null") || EndsWith(j, "= null") || (Ruruz() && EndsWith(j, "null")) || EndsWith(j, "true"))) {
    j -= 4;
    buf[j++] = '?';
  } else if (literalEnding && j > 6 && EndsWith(j, "false")) {
    j -= 5;
    buf[j++] = '?';
  }
  if (Pgsql() && at.i - wordStart == 17 && at.i < limit_ && EndsWith(j, "start_replication")) {
    const Pos ws = SkipWS(at.i, readEnd);
    Pos t = ws;
    while (t < readEnd && !IsWS(buf[t])) ++t;
    if (t > ws && !(t - ws == 4 && EqualFold(buf + ws, "slot"))) {
      // " ?" would outgrow a lone byte with no whitespace before it.
      if (t - at.i >= 2) buf[j++] = ' ';
      buf[j++] = '?';
      at.i = t;
    }
  }
  if (j > limit_) {
    while (j > 1) {
      --j;
      const char c = buf[j];
      if (!(IsLower(c) || c == '_' || c == '?')) break;
    }
  }
  if (j - o == 6 && o > 0 && buf[o - 1] == '(' && std::memcmp(buf + o, "select", 6) == 0 && sh_.depth < kMaxDepth) {
    Set(at);
    SubSelect(o);
    return At();
  }
  // Most digests strip nothing: spare them the call per word.
  if (stripAny_) {
    Set(at);
    Context(o);
    return At();
  }
  return at;
}

// Operator takes back the blank before the operator byte just written.
Cursor Scanner::Operator(Cursor at) const {
  if (at.j > 1 && buf_[at.j - 2] == ' ') {
    buf_[at.j - 2] = buf_[at.j - 1];
    --at.j;
  }
  at.i = SkipWS(at.i, limit_);
  return at;
}

// ---- Comments and tags

// Comment reads a comment or the end of a version comment at i_, if one
// starts there.
bool Scanner::Comment(char c) {
  const bool next = i_ + 1 < limit_;
  if (c == '/' && next && buf_[i_ + 1] == '*') {
    BlockComment();
    return true;
  }
  if (c == '*' && next && buf_[i_ + 1] == '/') {
    PutBytes("*/");
    i_ += 2;
    versionComment_ = false;
    return true;
  }
  if (c == '-' && next && buf_[i_ + 1] == '-') {
    if (i_ + 2 >= limit_) {
      i_ = limit_;
      return true;
    }
    if (IsWS(buf_[i_ + 2])) {
      LineComment(i_ + 2);
      return true;
    }
  }
  if (Ruruz() && c == '/' && next && buf_[i_ + 1] == '/') {
    if (i_ + 2 >= limit_) {
      i_ = limit_;
      return true;
    }
    LineComment(i_ + 2);
    return true;
  }
  if (Mysql() && c == '#') {
    LineComment(i_ + 1);
    return true;
  }
  return false;
}

void Scanner::BlockComment() {
  if (i_ + 1 == limit_ - 1) {
    i_ = limit_;
    return;
  }
  if (Mysql() && i_ + 2 < readEnd_ && buf_[i_ + 2] == '!' && readEnd_ - i_ >= 12 && IsWS(buf_[i_ + 8])) {
    bool digits = true;
    for (Pos k = i_ + 3; k < i_ + 8; ++k) digits = digits && IsDigit(buf_[k]);
    if (digits) {
      std::string_view v(buf_ + i_ + 3, 5);
      if (v >= "10000" && v <= "89999") {
        PutBytes("/*!");
        i_ += 3;
        versionComment_ = true;
        return;
      }
    }
  }
  bool ws = false;
  i_ = ReadComment(i_, &ws);
  if (ws && j_ > 0 && buf_[j_ - 1] != ' ') Put(' ');
}

void Scanner::LineComment(Pos from) {
  const void* f = from < readEnd_ ? std::memchr(buf_ + from, '\n', static_cast<size_t>(readEnd_ - from)) : nullptr;
  if (f == nullptr) {
    i_ = limit_;
    return;
  }
  i_ = SkipWS(static_cast<const char*>(f) - buf_ + 1, readEnd_);
}

// CommentClose is the position of the first "*/" that starts at or after s
// and ends before readEnd_, or -1 when there is none. A memchr for the '*'
// costs a fraction of memmem's set-up on the short comments queries carry.
Pos Scanner::CommentClose(Pos s) const {
  Pos k = s;
  while (k + 1 < readEnd_) {
    const void* f = std::memchr(buf_ + k, '*', static_cast<size_t>(readEnd_ - 1 - k));
    if (f == nullptr) return -1;
    const Pos p = static_cast<const char*>(f) - buf_;
    if (buf_[p + 1] == '/') return p;
    k = p + 1;
  }
  return -1;
}

// ReadComment reads the block comment whose "/*" is at k: collects its text,
// extracts its tags and answers the position after it and the whitespace
// that follows a closed comment.
Pos Scanner::ReadComment(Pos k, bool* followedByWS) {
  const bool collect = Has(SqlDigestFlags::collect_comments);
  const Pos s = k + 2;
  const Pos ce = CommentClose(s);
  *followedByWS = false;
  if (ce < 0) {
    if (collect && s < readEnd_) AddComment(buf_ + s, readEnd_ - s);
    return readEnd_;
  }
  if (collect && ce > s) AddComment(buf_ + s, ce - s);
  if (ce - s >= 3) ExtractTags(s, ce);
  const Pos after = ce + 2;
  const Pos w = SkipWS(after, readEnd_);
  *followedByWS = w > after;
  return w;
}

void Scanner::AddComment(const char* p, Pos n) {
  std::string& c = *sh_.comments;
  if (c.empty()) c = "/* ";
  c.append(p, static_cast<size_t>(n));
  if (c.back() != ' ') c.push_back(' ');
}

void Scanner::ExtractTags(Pos s, Pos e) {
  Pos end = e;
  if (end > s && IsWS(buf_[end - 1])) --end;
  const char d0 = sh_.d0, d1 = sh_.d1;
  Pos p = s;
  while (p < end) {
    const void* f = std::memchr(buf_ + p, d0, static_cast<size_t>(end - p));
    if (f == nullptr) return;
    const Pos d = static_cast<const char*>(f) - buf_;
    if (d == p) return;
    Pos ns = d;
    while (ns > p && IsWordByte(buf_[ns - 1])) --ns;
    if (ns == d) {
      p = d + 1;
      continue;
    }
    if (d + 1 < end && buf_[d + 1] == d0) {
      p = d + 2;
      continue;
    }
    const Pos vs = d + 1;
    const void* g = vs < end ? std::memchr(buf_ + vs, d1, static_cast<size_t>(end - vs)) : nullptr;
    const Pos ve = g == nullptr ? end : static_cast<const char*>(g) - buf_;
    if (ve > vs) {
      // Room for a few at once: a tagged comment seldom holds one alone.
      std::vector<Tag>& tags = *sh_.tags;
      if (tags.capacity() == 0) tags.reserve(4);
      // The name and the value are written straight into a new tag, which is
      // taken back when it is not kept: nearly every one is.
      Tag& tag = tags.emplace_back();
      NormalValue(Written(ns, d), Has(SqlDigestFlags::digest_tag_names), tag.Name);
      bool keep = !tag.Name.empty() && !internal::Blacklisted(tag.Name);
      if (keep) {
        NormalValue(Written(vs, ve), Has(SqlDigestFlags::digest_tag_values), tag.Value);
        keep = !tag.Value.empty();
      }
      if (!keep) tags.pop_back();
    }
    p = ve + 1;
  }
}

// ---- Lists and groups

void Scanner::OpenParen() {
  if (insPos_ >= 0 && stripIns_) {
    if (limit_ >= j_ + 4) PutBytes("...)");
    insertReturn_ = done_ = true;
    return;
  }
  struct Opener {
    std::string_view text;
    Pos above;
    bool testBefore;
    bool in;
  };
  static constexpr Opener kOpeners[] = {
      {"in(", 4, true, true},      {"in (", 5, true, true},      {"value(", 6, true, false},
      {"values(", 7, true, false}, {"value (", 7, true, false},  {"values (", 8, true, false},
      {"field(", 6, false, false}, {"field (", 7, false, false},
  };
  for (const Opener& op : kOpeners) {
    if (j_ > op.above && EndsWith(j_, op.text) &&
        (!op.testBefore || !IsWordByte(buf_[j_ - static_cast<Pos>(op.text.size()) - 1]))) {
      return op.in ? InList() : ValuesList();
    }
  }
  openings_.push(j_);
  i_ = SkipWS(i_, limit_);
  ++depth_;
}

void Scanner::CloseParen() {
  if (j_ > 1 && buf_[j_ - 2] == ' ') {
    buf_[j_ - 2] = ')';
    --j_;
  }
  if (sub_ && depth_ == 0) {
    --j_;
    hitParen_ = true;
    done_ = true;
    return;
  }
  --depth_;
  RepeatedGroup();
}

void Scanner::InList() {
  openings_.push(j_);
  bool first = true;
  bool closed = false;
  for (;;) {
    if (i_ >= limit_) break;
    i_ = SkipWS(i_, limit_);
    if (i_ >= limit_) break;
    const char c = buf_[i_];
    if (c == '/' && i_ + 1 < limit_ && buf_[i_ + 1] == '*') {
      bool ws;
      i_ = ReadComment(i_, &ws);
      continue;
    }
    if (IsAlpha(c)) {
      Pos t = i_;
      while (t < limit_ && IsWordByte(buf_[t])) ++t;
      if (first && t - i_ == 6 && t < limit_ && EqualFold(buf_ + i_, "select")) {
        // Past the nesting bound the list ends here and the scan reads the
        // select as ordinary words.
        if (sh_.depth >= kMaxDepth) break;
        ++sh_.depth;
        auto sub = std::make_unique<Scanner>(buf_ + i_, readEnd_ - i_, true, sh_);
        ScanOut r = sub->Run();
        --sh_.depth;
        if (j_ + r.len <= limit_) {
          std::memmove(buf_ + j_, buf_ + i_, static_cast<size_t>(r.len));
          j_ += r.len;
          if (j_ < limit_) {
            Put(')');
            closed = true;
          }
        }
        i_ += r.last + 1;
        if (r.stop) {
          stop_ = done_ = true;
          return;
        }
        break;
      }
      if (t - i_ == 4 && EqualFold(buf_ + i_, "null")) {
        first = false;
      } else {
        std::memmove(buf_ + j_, buf_ + i_, static_cast<size_t>(t - i_));
        j_ += t - i_;
      }
      i_ = t;
      continue;
    }
    if (Pos n = NumberLen(i_, j_); n > 0) {
      i_ += n;
    } else if (c == '\'') {
      i_ = StringEnd(i_, '\'', Mysql() && !Ansi() ? '"' : 0, Pgsql());
    } else if (c == '"' && !Ansi()) {
      i_ = StringEnd(i_, '"', '\'', Pgsql());
    } else if (c == '?' || c == ',') {
      ++i_;
    } else if (Pgsql() && c == '$' && i_ < limit_ - 1 && IsDigit(buf_[i_ + 1])) {
      Pos t = i_ + 1;
      while (t < readEnd_ && IsDigit(buf_[t])) ++t;
      i_ = t;
    } else if (Pgsql() && c == '(' && i_ < limit_ - 3) {
      // A parenthesised positional parameter, or one cut off by the limit.
      Pos t = SkipWS(i_ + 1, limit_);
      if (t < limit_ && buf_[t] != '$') break;
      if (t < limit_) {
        Pos ds = ++t;
        while (t < limit_ && IsDigit(buf_[t])) ++t;
        if (t < limit_ && t == ds) break;
        t = SkipWS(t, limit_);
        if (t < limit_) {
          if (buf_[t] != ')') break;
          ++t;
        }
      }
      i_ = t;
    } else {
      break;
    }
    first = false;
  }
  if (!first && j_ < limit_) Put('?');
  if (i_ < limit_ && buf_[i_] == ')') {
    ++i_;
    Put(')');
    closed = true;
  }
  if (closed) RepeatedGroup();
}

void Scanner::ValuesList() {
  openings_.push(j_);
  int rowDepth = 1;
  bool empty = true, more = false;
  while (i_ < limit_) {
    const char c = buf_[i_];
    if (c == '"' && !Ansi()) {
      i_ = StringEnd(i_, '"', '\'', Pgsql());
      empty = false;
      continue;
    }
    if (c == '\'') {
      i_ = StringEnd(i_, '\'', Mysql() && !Ansi() ? '"' : 0, Pgsql());
      empty = false;
      continue;
    }
    if (c == '(') {
      ++rowDepth;
      more = false;
    } else if (c == ')') {
      if (rowDepth == 0) break;
      --rowDepth;
    } else if (c == ',') {
      more = rowDepth == 0;
    } else if (c == '/' && i_ + 2 < limit_ && buf_[i_ + 1] == '*') {
      bool ws;
      i_ = ReadComment(i_, &ws);
      continue;
    } else if (rowDepth > 0) {
      if (!IsWS(c)) empty = false;
    } else if (Is(c, kTerm) || (c == '!' && i_ + 1 < limit_ && buf_[i_ + 1] == '=')) {
      break;
    }
    ++i_;
  }
  bool closed = false;
  if (j_ < limit_) {
    if (!empty) Put('?');
    if (j_ < limit_) {
      Put(')');
      closed = true;
      if (more && i_ < limit_) Put(',');
    }
  }
  if (i_ < limit_) {
    if (IsWS(buf_[i_ - 1])) Put(' ');
    if (closed) RepeatedGroup();
  }
}

void Scanner::Array() {
  if (!((j_ > 7 && EndsWith(j_, "array[") && !IsWordByte(buf_[j_ - 7])) ||
        (j_ > 8 && EndsWith(j_, "array [") && !IsWordByte(buf_[j_ - 8])))) {
    return;
  }
  int count = 1;
  bool empty = true;
  while (i_ < limit_ && count > 0) {
    const char c = buf_[i_];
    if (IsDigit(c)) {
      empty = false;
    } else if (c == '[') {
      empty = false;
      ++count;
    } else if (c == ']' && --count == 0) {
      break;
    }
    ++i_;
  }
  if (!empty) Put('?');
  if (i_ < limit_) {
    ++i_;
    Put(']');
  }
}

void Scanner::RepeatedGroup() {
  Pos k = closings_.size(), l = openings_.size();
  if (k > 0 && l > 0) {
    const Pos floor = k - kMaxGroupLookback;
    for (Pos c = k - 1; c >= 0 && c >= k - l && c >= floor; --c) {
      const Pos e = closings_[c];
      const Pos o = openings_[c + l - k];
      if (e > 0 && o > e && j_ > e + 1 && j_ <= 2 * e) {
        const Pos n = j_ - e;
        if (std::memcmp(buf_ + e, buf_ + e - n, static_cast<size_t>(n)) == 0) {
          j_ = e;
          const Pos nl = c + l - k;
          closings_.cut(c);
          openings_.cut(nl);
          k = c;
          l = nl;
        }
      }
    }
  }
  closings_.push(j_);
}

void Scanner::SubSelect(Pos o) {
  j_ = o;
  i_ -= 6;
  std::memcpy(buf_ + i_, "select", 6);
  ++sh_.depth;
  auto sub = std::make_unique<Scanner>(buf_ + i_, readEnd_ - i_, true, sh_);
  ScanOut r = sub->Run();
  --sh_.depth;
  if (stripTables_ && expectName_) tables_.emplace_back("...");
  expectName_ = false;
  const char* src = buf_ + i_;
  if (j_ + r.len > limit_) {
    if (j_ <= limit_) {
      const Pos room = std::min(r.len, limit_ - j_ + 1);
      const void* sp = nullptr;
      for (Pos k = room - 1; k >= 0 && sp == nullptr; --k) {
        if (src[k] == ' ') sp = src + k;
      }
      if (sp != nullptr) {
        const Pos n = static_cast<const char*>(sp) - src + 1;
        std::memmove(buf_ + j_, src, static_cast<size_t>(n));
        j_ += n;
      }
    }
  } else {
    std::memmove(buf_ + j_, src, static_cast<size_t>(r.len));
    j_ += r.len;
    if (j_ < limit_ && r.hitParen) {
      Put(')');
      --depth_;
      RepeatedGroup();
    }
  }
  i_ += r.last + 1;
  if (r.stop) stop_ = done_ = true;
}

void Scanner::Semicolon() {
  if (Has(SqlDigestFlags::truncate_multi_stmt) && !sub_) {
    if (j_ > 0 && buf_[j_ - 1] == ' ') --j_;
    if (j_ < limit_ - 1) {
      const Pos rs = i_ + 1;
      bool rest;
      if (sh_.depth >= kMaxDepth) {
        // Past the nesting bound the rest is cut without reading its tags.
        rest = rs < readEnd_;
      } else {
        ++sh_.depth;
        auto sub = std::make_unique<Scanner>(buf_ + rs, readEnd_ - rs, false, sh_);
        rest = sub->Run().len > 0;
        --sh_.depth;
      }
      if (rest) {
        PutBytes(std::string_view(";...", static_cast<size_t>(std::min<Pos>(4, limit_ - j_))));
        truncated_ = true;
      }
    }
    i_ = limit_;
    return;
  }
  StripClauses(i_);
  Put(';');
  ++i_;
}

// ---- Stripping

void Scanner::Context(Pos o) {
  const std::string_view w = Written(o, j_);
  if (stripTables_ && !versionComment_ && tablesEnd_ < 0 && !w.empty()) {
    if (!selectSeen_) {
      if (w == "select") selectSeen_ = true;
    } else if (!expectName_ && (w == "from" || w == "join")) {
      if (tablesStart_ < 0) tablesStart_ = j_;
      expectName_ = true;
    } else if (expectName_) {
      tables_.emplace_back(w);
      expectName_ = false;
    } else if (tablesStart_ >= 0 && IsOneOf(w, {"where", "limit", "group", "order", "having"})) {
      tablesEnd_ = o;
    }
  }
  if (stripCond_ && !versionComment_ && whereEnd_ < 0 && !w.empty()) {
    if (w == "where") {
      if (wherePos_ < 0) wherePos_ = j_;
    } else if (wherePos_ >= 0 && IsOneOf(w, {"limit", "group", "order", "having", "union", "intersect", "for", "lock",
                                             "except", "into", "fetch", "window", "offset", "procedure"})) {
      whereEnd_ = o;
    }
  }
  if (versionComment_) return;
  bool skipUpdate = false;
  if (selPos_ != 0 && selEnd_ < 0 && stripSel_) {
    if (selPos_ < 0) {
      if (w == "select") {
        selPos_ = j_;
        columnsRef_ = 1;
        selDepth_ = depth_;
        stripIns_ = stripUpd_ = false;
        skipUpdate = true;
      } else if (w == "explain") {
        stripIns_ = stripUpd_ = false;
        explain_ = true;
        skipUpdate = true;
      } else if (!explain_) {
        stripSel_ = false;
      }
    } else if (depth_ == selDepth_ && w == "from") {
      if (o - selPos_ < 12) {
        selPos_ = 0;
      } else {
        selEnd_ = o;
      }
    }
  }
  if (!skipUpdate && updPos_ != 0 && updEnd_ < 0 && stripUpd_) {
    if (updPos_ < 0) {
      if (w == "update") {
        updPos_ = j_;
        columnsRef_ = 2;
        stripSel_ = stripIns_ = false;
      } else {
        stripUpd_ = false;
      }
    } else if (depth_ == 0 && !setDepthSet_ && w == "set") {
      updPos_ = j_;
      setDepthSet_ = true;
      setDepth_ = 0;
    } else if (setDepthSet_ && depth_ == setDepth_ && w == "where") {
      if (o - updPos_ < 12) {
        updPos_ = 0;
      } else {
        updEnd_ = o;
      }
    }
  }
  if (stripIns_) {
    if (insPos_ < 0) {
      if (w == "insert" || w == "replace") {
        insPos_ = j_;
        stripSel_ = stripUpd_ = false;
      } else {
        stripIns_ = false;
      }
    } else if (w == "set") {
      if (readEnd_ >= j_ + 10) PutBytes(" <columns>");
      i_ = limit_;
    }
  }
}

void Scanner::Replace(Pos s, Pos e, std::string_view marker) {
  const Pos m = static_cast<Pos>(marker.size());
  const Pos tail = std::max<Pos>(0, j_ - e);
  std::memmove(buf_ + s + m, buf_ + e, static_cast<size_t>(tail));
  std::memcpy(buf_ + s, marker.data(), marker.size());
  j_ = s + m + tail;
}

void Scanner::StripClauses(Pos a) {
  if (selPos_ > 0 && selPos_ < selEnd_) {
    Replace(selPos_, selEnd_, " <columns> ");
  } else if (updPos_ > 0 && updPos_ < updEnd_) {
    Replace(updPos_, updEnd_, " <columns> ");
  } else {
    const Pos p = columnsRef_ == 1 ? selPos_ : columnsRef_ == 2 ? updPos_ : -1;
    if (p > 0 && !hitParen_ &&
        ((insPos_ > 0 && stripIns_) || (selPos_ > 0 && stripSel_) || (updPos_ > 0 && stripUpd_))) {
      if (a - p < 10) {
        j_ = p;
      } else {
        std::memcpy(buf_ + p, " <columns>", 10);
        j_ = p + 10;
      }
    }
  }
  if (wherePos_ > 0) {
    if (wherePos_ < whereEnd_) {
      if (whereEnd_ - wherePos_ > 14) Replace(wherePos_, whereEnd_, " <conditions> ");
    } else if (i_ - wherePos_ > 13) {
      std::memcpy(buf_ + wherePos_, " <conditions>", 13);
      j_ = wherePos_ + 13;
    }
  }
  selPos_ = selEnd_ = updPos_ = updEnd_ = insPos_ = wherePos_ = whereEnd_ = -1;
}

void Scanner::TableReplace() {
  if (tablesStart_ < 0) return;
  std::sort(tables_.begin(), tables_.end());
  std::string text = " <tables: ";
  bool subselect = false;
  for (const std::string& t : tables_) {
    if (t == "...") {
      subselect = true;
      continue;
    }
    text += t;
    text += ", ";
  }
  if (subselect) {
    text += "...> ";
  } else {
    text[text.size() - 2] = '>';
  }
  const Pos len = static_cast<Pos>(text.size());
  if (tablesEnd_ >= 0) {
    if (tablesEnd_ > tablesStart_ && len < tablesEnd_ - tablesStart_) Replace(tablesStart_, tablesEnd_, text);
  } else if (len < i_ - tablesStart_) {
    std::memcpy(buf_ + tablesStart_, text.data(), text.size());
    j_ = tablesStart_ + len;
  }
}

}  // namespace

namespace internal {
uint64_t WriteAheadCount() { return writeAheadCount.load(std::memory_order_relaxed); }
}  // namespace internal

DigestResult Digest(std::string& query, SqlDigestFlags flags, std::span<const std::string> delims) {
  DigestResult r;
  r.digest = std::string_view(query.data(), 0);  // NOLINT(bugprone-string-constructor): empty, yet inside the query
  if (query.empty()) return r;
  Shared sh{flags.value, delimitersFlag.D0(), delimitersFlag.D1(), &r.tags, &r.comments};
  sh.prefixes = !internal::CollapsiblePrefixes().empty();
  if (!delims.empty() && delims[0].size() == 2) {
    sh.d0 = delims[0][0];
    sh.d1 = delims[0][1];
  }
  Scanner scan(query.data(), static_cast<Pos>(query.size()), false, sh);
  ScanOut out = scan.Run();
  r.digest = std::string_view(query.data(), static_cast<size_t>(out.len));
  r.verb = std::move(out.verb);
  r.truncated = out.truncated;
  if (!r.comments.empty()) r.comments += "*/";
  return r;
}

std::string getVerb(std::string_view d) {
  size_t p = 0;
  if (d.substr(0, 3) == "/*!") {
    size_t e = d.find("*/", 3);
    if (e == std::string_view::npos) return {};
    p = e + 2;
  }
  while (p < d.size() && IsWS(d[p])) ++p;
  if (p < d.size() && d[p] == '(') ++p;
  const size_t s = p;
  if (p < d.size() && IsLower(d[p])) {
    ++p;
    while (p < d.size() && (IsLower(d[p]) || d[p] == '_')) ++p;
  }
  if (p < d.size() && static_cast<unsigned char>(d[p]) >= 0x7F) return {};
  return std::string(d.substr(s, p - s));
}

std::string digestValue(std::string_view value, bool digestRule) {
  std::string out;
  NormalValue(value, digestRule, out);
  return out;
}

}  // namespace qb::core::digest
