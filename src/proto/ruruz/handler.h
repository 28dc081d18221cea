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
#include "proto/ruruz/pending.h"
#include "proto/tcp/sniffer/handler.h"
#include "runtime/chan.h"

namespace qb::proto::ruruz {

// Bounds of one connection's pending requests: beyond either, the oldest
// request ends as though its response never came. A client that keeps
// thousands of requests unanswered, each holding a body of up to 4 MiB,
// would otherwise hold memory without limit.
inline constexpr size_t kMaxPendingRequests = 8192;
inline constexpr size_t kMaxPendingBytes = size_t{64} << 20;

// WaitingFrame is where the frame that waits for its rest lies in its
// direction's sequence space: its first byte and its whole length (0: no
// such frame). Once the sniffer has dropped the frame's first bytes, what
// comes of it later is known for the rest of a lost frame and skipped,
// rather than read as frames.
struct WaitingFrame {
  uint32_t seq = 0;
  uint32_t length = 0;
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
  // The connection runs over IPv6; read with `origin`.
  bool ipv6 = false;
  std::string user;
  std::string db;
  WallTime onRequestTs{};
  WallTime onResponseTs{};
  // Requests waiting for their response; an entry may hold no state.
  std::unique_ptr<PendingMap> pendingEvents;
  query::EventQueue* Events;
  tcp::sniffer::Offset reqOffset;
  tcp::sniffer::Offset rspOffset;
  WaitingFrame reqWaiting;
  WaitingFrame rspWaiting;
  uint8_t state = 0;
  compressionType compressAlgo = compressionType::kUnknown;

 private:
  tcp::sniffer::DecoderResponse deliver(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, bool isRequest);
  // skipLostRest moves the reader past what it holds of a frame whose
  // first bytes were dropped; false when the readable bytes end first.
  bool skipLostRest(tcp::sniffer::TcpReader& reader, WaitingFrame& waiting, bool isRequest);
  bool processLoop(tcp::sniffer::TcpReader& reader, tcp::sniffer::Offset& offset, WaitingFrame& waiting,
                   bool isRequest);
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
