#pragma once
// CassaConnectionState: the protocol handler of one client connection. It
// reads whole frames of each direction, keeps a pending state per request
// under its stream id, gives each response to the pending state of its
// stream and sends the events that finished exchanges yield.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/query/event_queue.h"
#include "proto/query/query_event.h"
#include "proto/ruruz/frame.h"
#include "proto/ruruz/messages.h"
#include "proto/tcp/sniffer/handler.h"
#include "runtime/chan.h"

namespace qb::proto::ruruz {

// Bounds of one connection's pending requests: beyond either, the oldest
// request ends as though its response never came. A client that keeps
// thousands of requests unanswered, each holding a body of up to 4 MiB,
// would otherwise hold memory without limit.
inline constexpr size_t kMaxPendingRequests = 8192;
inline constexpr size_t kMaxPendingBytes = size_t{64} << 20;

// PendingMap holds the requests waiting for their response, by stream id, in
// the order they arrived, with the body size each holds. An entry may hold
// no state. It keeps its room between requests, so that the request and
// response of one exchange allocate nothing in it.
class PendingMap {
 public:
  size_t size() const { return size_; }
  size_t bytes() const { return bytes_; }

  // find gives the state held for `stream` (maybe null); false when the
  // stream has no entry.
  bool find(uint16_t stream, pendingState** state) const;
  // insert adds the entry of a stream that has none.
  void insert(uint16_t stream, std::unique_ptr<pendingState> state, size_t bytes);
  // take removes the entry of `stream` and gives its state; false when the
  // stream has no entry.
  bool take(uint16_t stream, std::unique_ptr<pendingState>* state);
  // oldest is the stream of the entry that arrived first; the map must not
  // be empty.
  uint16_t oldest() const { return slots_[head_].stream; }

  // forEach calls f(pendingState*) for every entry in arrival order.
  template <class F>
  void forEach(F&& f) const {
    for (uint32_t i = head_; i != kNone; i = slots_[i].next) f(slots_[i].state.get());
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    std::unique_ptr<pendingState> state;
    size_t bytes = 0;
    uint32_t prev = kNone, next = kNone;  // arrival order; `next` links free slots too
    uint16_t stream = 0;
  };
  // Home position of a stream in the index (Fibonacci hashing).
  size_t home(uint16_t stream) const { return static_cast<size_t>((uint32_t{stream} * 2654435769u) >> (32 - bits_)); }
  // Index position of the stream's entry, or kNone.
  size_t locate(uint16_t stream) const;
  void grow();

  std::vector<Slot> slots_;
  // Open addressing with linear probing: slot number + 1, 0 for empty.
  std::vector<uint32_t> index_;
  unsigned bits_ = 0;
  uint32_t head_ = kNone, tail_ = kNone, free_ = kNone;
  size_t size_ = 0;
  size_t bytes_ = 0;
};

class CassaConnectionState final : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit CassaConnectionState(query::EventQueue* events) : Events(events) {}

  void OnClear() override;
  void OnConninfo(const common::MetricAgentData& info) override;
  tcp::sniffer::DecoderResponse OnRequest(WallTime ts, tcp::sniffer::TcpReader* reader) override;
  void OnReset() override;
  tcp::sniffer::DecoderResponse OnResponse(WallTime ts, tcp::sniffer::TcpReader* reader) override;

  std::string origin;
  std::string user;
  std::string db;
  WallTime onRequestTs{};
  WallTime onResponseTs{};
  // Requests waiting for their response; an entry may hold no state.
  std::unique_ptr<PendingMap> pendingEvents;
  query::EventQueue* Events;
  tcp::sniffer::Offset reqOffset;
  tcp::sniffer::Offset rspOffset;
  uint8_t state = 0;
  compressionType compressAlgo = compressionType::kUnknown;

 private:
  tcp::sniffer::DecoderResponse deliver(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, bool isRequest);
  bool processLoop(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, bool isRequest);
  void handleRequest(cassaFrame& frame, const opcodeDesc& desc);
  // handleResponse fails when the rest of a partial body, needed by its
  // reader, does not decompress: the frame is corrupt.
  runtime::Status handleResponse(FrameResult& fr);
  void sendEvent(uint16_t stream);
  void sendEvents();
  // The events of one exchange, kept for its room.
  EventList events_;
};

// ResponseFrame is the decoding thread's frame that responses are read into.
// Its body keeps its room between frames, up to the bound of trimFrame, so
// that responses are read without allocating.
FrameResult& ResponseFrame();

// connectionHandlerFactory makes the handler of each new connection, sending
// to `events`. It neither blocks nor locks.
tcp::sniffer::TcpConnectionHandlerFactory connectionHandlerFactory(query::EventQueue* events);

}  // namespace qb::proto::ruruz
