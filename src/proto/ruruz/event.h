#pragma once
// The Cassandra query event record, the pool its events come from, and the
// decoder's settings.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/query/query_event.h"
#include "runtime/clock.h"

namespace qb::proto::ruruz {

using query::Tag;
using runtime::WallTime;

// DecoderSettings are written once at start-up, before any connection is
// decoded, and read without a lock afterwards.
struct DecoderSettings {
  bool sampling = true;      // keep statement texts
  uint32_t digestFlags = 0;  // SqlDigestFlags of the decoder's digests
  runtime::Duration slowQueryTime = std::chrono::milliseconds(100);
  // Longest text a sample can carry: an event keeps only that many bytes of
  // a longer statement (and its whole length). Negative keeps whole texts,
  // as the query log needs.
  int64_t sampleTextLimit = -1;
};
void SetDecoderSettings(const DecoderSettings& s);
const DecoderSettings& Settings();

inline constexpr std::string_view kSamplingDisabled = "sampling-disabled";

// QueryEvent is the decoder's event record behind the QueryEvent interface.
class QueryEvent final : public query::QueryEvent {
 public:
  // Fields of the record. PooledEvent resets each one to its default when it
  // reuses a slot, and the pool trims the room of each string and list when
  // the slot comes back: a field added here is reset and trimmed there too.
  struct Fields {
    uint64_t query = 0;
    std::string origin, user, db, action, verb, text, digest, errcode;
    WallTime timestamp{};
    runtime::Duration duration{};
    std::vector<Tag> tags;
    uint64_t rowCount = 0;
    uint64_t textLength = 0;  // of the whole text, when `text` holds only its start
    uint32_t warnings = 0;
    bool blacklist = false;
    bool truncated = false;
    bool ipv6 = false;  // the connection's family
    std::string textEmptyReason;
  };

  QueryEvent() = default;
  explicit QueryEvent(Fields f) : f_(std::move(f)) {}

  const std::string& Action() const override { return f_.action; }
  uint64_t AffectedRows() const override { return f_.rowCount; }
  const std::string& ApplicationName() const override { return Empty(); }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return Empty(); }
  const std::string& Database() const override { return f_.db; }
  const std::string& Digest() const override { return f_.digest; }
  bool DigestIsTruncated() const override { return f_.truncated; }
  runtime::Duration Duration() const override { return f_.duration; }
  const std::string& Error() const override { return f_.errcode; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return f_.blacklist; }
  bool IsCursorOp() const override { return false; }
  bool IsIPv6() const override { return f_.ipv6; }
  runtime::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return f_.origin; }
  uint64_t QueryID() const override { return f_.query; }
  bool SlowQueryFlag() const override { return f_.duration > Settings().slowQueryTime; }
  const std::vector<Tag>& Tags() const override { return f_.tags; }
  const std::string& Text() const override { return f_.text; }
  uint64_t TextLength() const override { return std::max<uint64_t>(f_.textLength, f_.text.size()); }
  const std::string& TextEmptyReason() const override { return f_.textEmptyReason; }
  bool TextIsEmpty() const override { return f_.text.empty(); }
  WallTime Timestamp() const override { return f_.timestamp; }
  const std::string& User() const override { return f_.user; }
  const std::string& Verb() const override { return f_.verb; }
  uint32_t Warnings() const override { return f_.warnings; }

  // String is the record with its field names, for debug lines.
  std::string String() const;

 private:
  friend struct EventSlot;
  static const std::string& Empty();
  Fields f_;
};
static_assert(sizeof(QueryEvent) <= query::kQueryEventPrefetchBytes, "readers prefetch only part of the record");

struct EventSlot;

// PooledEvent is an event being built in place. Events come from a
// process-wide pool and go back to it when their last reader lets go; the
// strings they held are released or reused when the slot is next filled, on
// the decoding thread, which also allocated them. Readers on other threads
// therefore free nothing of an event, which would contend for the decoding
// thread's allocator lock.
//
// fields() starts as a default record whose strings keep the slot's room;
// Finish hands the event out. One dropped unfinished goes back to the pool.
class PooledEvent {
 public:
  PooledEvent();
  ~PooledEvent();
  PooledEvent(const PooledEvent&) = delete;
  PooledEvent& operator=(const PooledEvent&) = delete;

  QueryEvent::Fields& fields();
  std::shared_ptr<const QueryEvent> Finish() &&;

 private:
  EventSlot* slot_;
};

// NewEvent makes the pooled event of `f`.
std::shared_ptr<const QueryEvent> NewEvent(QueryEvent::Fields&& f);

}  // namespace qb::proto::ruruz
