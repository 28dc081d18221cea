#pragma once
// QueryEvent: the read-only record of one executed statement, as every
// consumer of query events (fan-out, metrics, samples) sees it. Events are
// built whole, shared by pointer and never changed, so any number of tasks
// may read one at the same time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "runtime/clock.h"

namespace qb::proto::query {

using Tag = core::digest::Tag;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;
  virtual const std::string& Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual runtime::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  // IsIPv6 tells the family of the event's connection. Capture sub-samples
  // IPv4 connections only, so it says whether the event stands for itself
  // alone or for the connections that sub-sampling left out as well.
  virtual bool IsIPv6() const = 0;
  virtual runtime::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<Tag>& Tags() const = 0;
  // Text may hold only the first bytes of a long statement, as many as any
  // sample can carry; TextLength is the length of the whole text.
  virtual const std::string& Text() const = 0;
  virtual uint64_t TextLength() const = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual runtime::WallTime Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// How much of an event record a reader on another core asks the cache for
// ahead of reading it: the decoder's record, in whole cache lines (the
// record's definition checks that it fits).
inline constexpr size_t kQueryEventPrefetchBytes = 384;

}  // namespace qb::proto::query
