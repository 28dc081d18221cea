#pragma once
// Test support: a QueryEvent whose every operation reads a public field, for
// the consumers of events (fan-out, metrics, samples).

#include <memory>
#include <optional>

#include "proto/query/query_event.h"
#include "runtime/fault.h"

namespace qb::proto::query::testing {

struct FakeEvent final : QueryEvent {
  std::string action = "query", applicationName, connectionId, database, digest, error, origin, text, textEmptyReason,
              user, verb;
  uint64_t affectedRows = 0, examinedRows = 0, queryID = 0;
  bool badIndex = false, truncated = false, blacklisted = false, cursorOp = false, noIndex = false, slow = false,
       ipv6 = false;
  runtime::Duration duration{}, lockTime{};
  std::vector<Tag> tags;
  runtime::WallTime timestamp{};
  uint32_t warnings = 0;
  std::optional<uint64_t> wholeLength;  // of a text cut to its first bytes
  bool faulty = false;                  // Action() raises a fault

  const std::string& Action() const override {
    if (faulty) throw runtime::Fault("faulty event");
    return action;
  }
  uint64_t AffectedRows() const override { return affectedRows; }
  const std::string& ApplicationName() const override { return applicationName; }
  bool BadIndexFlag() const override { return badIndex; }
  const std::string& ConnectionId() const override { return connectionId; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  runtime::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examinedRows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  bool IsIPv6() const override { return ipv6; }
  runtime::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return queryID; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  uint64_t TextLength() const override { return wholeLength.value_or(text.size()); }
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  runtime::WallTime Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qb::proto::query::testing
