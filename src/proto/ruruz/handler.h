#pragma once
// CassaConnectionState: the protocol handler of one client connection. It
// reads whole frames of each direction, keeps a pending state per request
// under its stream id, gives each response to the pending state of its
// stream and sends the events that finished exchanges yield.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "proto/query/query_event.h"
#include "proto/ruruz/frame.h"
#include "proto/ruruz/messages.h"
#include "proto/tcp/sniffer/handler.h"
#include "runtime/chan.h"

namespace qb::proto::ruruz {

using EventQueue = runtime::Chan<query::QueryEventPtr>;

// Capacity of the query-event queue.
inline constexpr size_t kQueryEventsCapacity = 1024;

// Bounds of one connection's pending requests: beyond either, the oldest
// request ends as though its response never came. A client that keeps
// thousands of requests unanswered, each holding a body of up to 4 MiB,
// would otherwise hold memory without limit.
inline constexpr size_t kMaxPendingRequests = 8192;
inline constexpr size_t kMaxPendingBytes = size_t{64} << 20;

// PendingMap holds the requests waiting for their response, by stream id.
using PendingMap = std::unordered_map<uint16_t, std::unique_ptr<pendingState>>;

class CassaConnectionState final : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit CassaConnectionState(EventQueue* events) : Events(events) {}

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
  EventQueue* Events;
  tcp::sniffer::Offset reqOffset;
  tcp::sniffer::Offset rspOffset;
  uint8_t state = 0;
  compressionType compressAlgo = compressionType::kUnknown;

 private:
  tcp::sniffer::DecoderResponse deliver(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, bool isRequest);
  bool processLoop(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, bool isRequest);
  void handleRequest(cassaFrame& frame, const opcodeDesc& desc);
  void handleResponse(const cassaFrame& frame, const opcodeDesc& desc);
  void sendEvent(uint16_t stream);
  void sendEvents();
  void hold(uint16_t stream, size_t bytes);
  void release(uint16_t stream);

  // Arrival order and body size of each pending request, for the bounds.
  struct Held {
    uint64_t serial;
    size_t bytes;
  };
  std::unordered_map<uint16_t, Held> held_;
  std::map<uint64_t, uint16_t> arrival_;
  uint64_t nextSerial_ = 0;
  size_t heldBytes_ = 0;
};

// connectionHandlerFactory makes the handler of each new connection, sending
// to `events`. It neither blocks nor locks.
tcp::sniffer::TcpConnectionHandlerFactory connectionHandlerFactory(EventQueue* events);

}  // namespace qb::proto::ruruz
