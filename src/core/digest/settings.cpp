// Process-wide digester settings and the flag text form.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace qb::core::digest {

DelimitersFlag delimitersFlag;

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

struct Blacklist {
  std::mutex mu;
  NameSet names;
  // Counts the changes of `names`, bumped under `mu`. A scanning thread looks
  // names up in a copy of its own and takes the lock only to renew the copy
  // after a change, which comes seldom: at start-up and when a tag's values
  // grow too many.
  std::atomic<uint64_t> version{1};
};

Blacklist& blacklist() {
  static Blacklist b;
  return b;
}

int64_t maxDigestLen = kDefaultMaxDigestLen;
std::vector<std::string> prefixes;
std::vector<std::string> stopwords;

}  // namespace

std::string SqlDigestFlags::String() const {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {mysql, "mysql"},
      {pgsql, "pgsql"},
      {ruruz, "ruruz"},
      {ansi_quotes, "ansi_quotes"},
      {strip_select_columns, "strip_select_columns"},
      {strip_select_columns_ontruncate, "strip_select_columns_ontruncate"},
      {strip_insert_columns, "strip_insert_columns"},
      {strip_update_columns, "strip_update_columns"},
      {strip_update_columns_ontruncate, "strip_update_columns_ontruncate"},
      {strip_select_tables_always, "strip_select_tables_always"},
      {strip_select_tables_ontruncate, "strip_select_tables_ontruncate"},
      {truncate_multi_stmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if ((value & n.bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += n.name;
  }
  return out;
}

void SetMaxDigestLen(int64_t n) { maxDigestLen = static_cast<uint64_t>(n) >= 2147483584u ? kDefaultMaxDigestLen : n; }

int64_t MaxDigestLen() { return maxDigestLen; }

runtime::Status DelimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return runtime::Error("too many delimiters provided");
  // Two bytes are one character only when they form a valid UTF-8 sequence;
  // any other byte counts as a character of its own.
  const auto u = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  size_t chars = text.size();
  if (chars == 2 && u(0) >= 0xC2 && u(0) <= 0xDF && (u(1) & 0xC0) == 0x80) chars = 1;
  n_ = 0;
  for (char c : text) d_[n_++] = c;
  for (; chars < 2; ++chars) d_[n_++] = ' ';
  return {};
}

void SetCollapsibleIdPrefix(const std::vector<std::string>& p) { prefixes = p; }
void SetStopwords(const std::vector<std::string>& s) { stopwords = s; }

void SetBlacklistedTags(const std::vector<std::string>& names) {
  Blacklist& b = blacklist();
  std::lock_guard<std::mutex> lock(b.mu);
  b.names.clear();
  for (const auto& n : names) {
    if (!n.empty()) b.names.insert(n);
  }
  b.version.fetch_add(1, std::memory_order_release);
}

void AddBlacklistedTag(std::string_view name) {
  if (name.empty()) return;
  Blacklist& b = blacklist();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.names.emplace(name).second) b.version.fetch_add(1, std::memory_order_release);
}

namespace internal {

const std::vector<std::string>& CollapsiblePrefixes() { return prefixes; }
const std::vector<std::string>& Stopwords() { return stopwords; }

bool Blacklisted(std::string_view name) {
  // A blacklist of a few names, the usual one, is held as a list: comparing
  // a name with each costs less than hashing it.
  constexpr size_t kFewNames = 8;
  struct Copy {
    uint64_t version = 0;
    NameSet names;
    std::vector<std::string> few;  // the names, when there are no more than kFewNames
  };
  thread_local Copy copy;
  Blacklist& b = blacklist();
  if (copy.version != b.version.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(b.mu);
    copy.names = b.names;
    copy.few.clear();
    if (copy.names.size() <= kFewNames) copy.few.assign(copy.names.begin(), copy.names.end());
    copy.version = b.version.load(std::memory_order_relaxed);
  }
  if (copy.names.size() <= kFewNames) return std::find(copy.few.begin(), copy.few.end(), name) != copy.few.end();
  return copy.names.find(name) != copy.names.end();
}

}  // namespace internal
}  // namespace qb::core::digest
