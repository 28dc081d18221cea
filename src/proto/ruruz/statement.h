#pragma once
// The one path by which a statement text becomes digest, query id and sample
// text, and the masking of the literals of a text that names a password.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ruruz/event.h"

namespace qb::proto::ruruz {

// StatementDigest is a digested statement with its sample text, decided by
// the sampling switch, the password rule and the comment pattern.
struct StatementDigest {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  bool truncated = false;
  uint64_t queryID = 0;
  std::string text;             // the sample text, cut to the sample limit
  uint64_t textLength = 0;      // of the whole sample text
  std::string textEmptyReason;  // "sampling-disabled" or empty
  bool validText = false;       // `text` is the statement as sent (or masked)
  bool masked = false;          // literals were replaced for the password rule
};

// TextKept says how much of a statement a digest keeps as its text: what
// samples can carry (the event is all that reads it), or the whole text (a
// prepared statement, whose EXECUTEs rebuild their texts from it).
enum class TextKept : uint8_t { kSampleLimit, kWhole };

// DigestStatement digests `statement` in its own buffer, after copying the
// text it keeps; nullopt when the digest is empty.
std::optional<StatementDigest> DigestStatement(std::string statement, TextKept kept = TextKept::kSampleLimit);

// HoldsPasswordKeyword says whether a digest names a password (any case,
// anywhere, "user_password" too).
bool HoldsPasswordKeyword(std::string_view digest);

// MaskLiterals replaces every literal of a CQL text (quoted strings, $$
// strings, numbers not inside a word, 0x blobs, bare UUIDs) by "?".
std::string MaskLiterals(std::string_view text);

}  // namespace qb::proto::ruruz
