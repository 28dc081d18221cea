#pragma once
// The statement cache: the prepared statements seen since start-up, by the
// prepared id its server assigned, shared by all connections. It is bounded:
// past either bound the statements least recently used are forgotten, and
// an EXECUTE of a forgotten id decodes like one of a statement prepared
// before the capture began.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ruruz/render.h"

namespace qb::proto::ruruz {

// prepStmt is one remembered statement; never changed once stored.
struct prepStmt {
  uint64_t queryID = 0;
  std::string verb;
  std::string db;
  std::string text;               // as the client sent it; empty unless validText
  std::vector<fieldType> fields;  // bound variable types, when the text splits
  std::vector<int> partsLen;      // lengths of the pieces between '?' bytes
  bool validText = false;
};

using PrepStmtPtr = std::shared_ptr<const prepStmt>;

inline constexpr size_t kMaxPrepStmts = 16384;
inline constexpr size_t kMaxPrepStmtBytes = size_t{64} << 20;

// lookupPrepStmt copies out the entry of `id`, or nullptr.
PrepStmtPtr lookupPrepStmt(std::string_view id);

// storePrepStmt sets the entry of a non-empty `id`, replacing any.
// Looking an entry up or storing it marks it as used.
void storePrepStmt(std::string_view id, PrepStmtPtr stmt);

// clearPrepStmts forgets every statement: each capture a test replays
// starts with the cache of a fresh process.
void clearPrepStmts();

// rebuildText puts each rendered value in its marker's place: it appends at
// most `limit` bytes of the text to `out` and answers the length of the whole
// text. Values past the limit are rendered only to be counted.
uint64_t rebuildText(std::string& out, const prepStmt& stmt, const std::vector<std::optional<std::string_view>>& values,
                     size_t limit);

}  // namespace qb::proto::ruruz
