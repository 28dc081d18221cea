#pragma once
// Query text digester: turns one query text into its digest (literals folded
// to "?", whitespace and comments folded, words lower-cased, lists collapsed,
// length bounded), its verb, the tags read from its block comments and the
// collected comment text.
//
// The 64-bit query id of a query family is derived from the digest bytes and
// stored by the service, so every rule here is a fixed format: changing any
// byte of any digest splits a family in two.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::core::digest {

// SqlDigestFlags is the set of dialect and option bits of one Digest call.
// Converts to and from uint32_t so that callers can write `flags | ruruz`.
struct SqlDigestFlags {
  static constexpr uint32_t mysql = 0x2;
  static constexpr uint32_t pgsql = 0x4;
  static constexpr uint32_t ruruz = 0x8;  // Cassandra dialect
  static constexpr uint32_t ansi_quotes = 0x10;
  static constexpr uint32_t strip_select_columns = 0x20;
  static constexpr uint32_t strip_select_columns_ontruncate = 0x40;
  static constexpr uint32_t strip_update_columns = 0x80;
  static constexpr uint32_t strip_update_columns_ontruncate = 0x100;
  static constexpr uint32_t strip_insert_columns = 0x200;
  static constexpr uint32_t digest_tag_names = 0x400;
  static constexpr uint32_t digest_tag_values = 0x800;
  static constexpr uint32_t collect_comments = 0x1000;
  static constexpr uint32_t no_length_limit = 0x2000;
  static constexpr uint32_t truncate_multi_stmt = 0x4000;
  static constexpr uint32_t strip_select_tables_always = 0x8000;
  static constexpr uint32_t strip_select_tables_ontruncate = 0x10000;
  static constexpr uint32_t strip_conditions_always = 0x20000;
  static constexpr uint32_t strip_conditions_ontruncate = 0x40000;

  constexpr SqlDigestFlags() = default;
  // NOLINTBEGIN(google-explicit-constructor): flags are written as bit values
  constexpr SqlDigestFlags(uint32_t v) : value(v) {}
  constexpr operator uint32_t() const { return value; }
  // NOLINTEND(google-explicit-constructor)

  // The names of the set bits that have a printed name, joined by " | ".
  std::string String() const;

  uint32_t value = 0;
};

// Tag is one name/value pair read from a block comment, both normalised.
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// DigestResult is what Digest gives back. `digest` views the first bytes of
// the caller's buffer, so it is valid only while that buffer is unchanged.
struct DigestResult {
  std::string_view digest;
  std::string verb;
  std::vector<Tag> tags;
  std::string comments;  // "/* ...*/" of the collected comment insides, or empty
  bool truncated = false;
};

// Digest normalises `query` in place: the digest is written over the start
// of the buffer and the bytes behind it are left as they happen to be; a
// caller that still needs the text copies it first. When `delims` is not
// empty and its first entry has exactly two bytes, those are the tag
// delimiters of this call instead of the process-wide ones.
// Never fails and never reads outside `query`, whatever its bytes.
DigestResult Digest(std::string& query, SqlDigestFlags flags, std::span<const std::string> delims = {});

// getVerb is the statement verb of a digest: the leading [a-z][a-z_]* run
// after an optional version comment, whitespace and one "(".
std::string getVerb(std::string_view digest);

// digestValue normalises a tag name or value: the plain rule keeps
// [a-z0-9_] (lowering A-Z) and folds other runs to one "_"; the digest rule
// also cuts off numeric and hexadecimal tails.
std::string digestValue(std::string_view value, bool digestRule);

// ---- Process-wide settings. All but the tag blacklist are written once at
// start-up, before any capture task starts, and read without a lock.

inline constexpr int64_t kDefaultMaxDigestLen = 2147483583;

// SetMaxDigestLen sets the maximum digest length; n that is 2147483584 or
// more as an unsigned 64-bit number (every negative n too) means 2147483583.
void SetMaxDigestLen(int64_t n);
int64_t MaxDigestLen();

// DelimitersFlag is the option value of the two tag delimiter bytes: byte 0
// separates a name from its value, byte 1 one pair from the next.
class DelimitersFlag {
 public:
  // Set stores `text` padded on the right with spaces to two characters
  // (one two-byte UTF-8 character gets a space too); a text longer than two
  // bytes fails with "too many delimiters provided".
  runtime::Status Set(std::string_view text);
  std::string String() const { return std::string(d_, n_); }
  char D0() const { return d_[0]; }
  char D1() const { return d_[1]; }

 private:
  char d_[3] = {'=', ' ', ' '};
  uint8_t n_ = 2;
};

// The process-wide tag delimiters, "= " by default.
extern DelimitersFlag delimitersFlag;

// Identifier prefixes whose word tail collapses to "?", matched ignoring
// ASCII case and written as configured, tried in the given order.
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);

// Byte strings at whose first occurrence the digest is cut after its end.
void SetStopwords(const std::vector<std::string>& stopwords);

// SetBlacklistedTags replaces the tag blacklist by the non-empty names.
void SetBlacklistedTags(const std::vector<std::string>& names);

// AddBlacklistedTag adds a non-empty name to the tag blacklist for good. Safe
// to call while digests are computed on other threads.
void AddBlacklistedTag(std::string_view name);

}  // namespace qb::core::digest
