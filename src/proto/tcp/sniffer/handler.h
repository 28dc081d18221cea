#pragma once
// The protocol-handler interface: what the reassembly hands the bytes of each
// client connection to. One handler per connection, used by one task at a time.

#include <cstdint>
#include <functional>
#include <memory>

#include "proto/tcp/sniffer/reader.h"
#include "runtime/clock.h"

namespace qb::common {
struct MetricAgentData;
}

namespace qb::proto::tcp::sniffer {

// DecoderResponse is a handler's answer to a delivery.
enum class DecoderResponse : uint8_t {
  kKeepBuffering = 0,  // keep the packets, append later ones
  kConsumed = 1,       // the direction's list may be emptied
  kStopTracking = 2,   // consumed; stop following the connection
};

// TcpConnectionHandler receives one connection's request (client to server) and
// response bytes. A call without a reader (nullptr) says that the incomplete
// data of that direction was dropped: reset its saved position.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // OnClear: both directions' buffered state is being dropped.
  virtual void OnClear() = 0;
  // OnConninfo: a record about this connection from the local metrics agent.
  virtual void OnConninfo(const common::MetricAgentData& info) = 0;
  virtual DecoderResponse OnRequest(runtime::WallTime ts, TcpReader* reader) = 0;
  // OnReset: the exchange in progress was interrupted.
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(runtime::WallTime ts, TcpReader* reader) = 0;
};

// TcpConnectionHandlerFactory makes the handler of each new connection. It is
// called under the capture lock, so it must neither block nor take a lock
// that capture code may hold.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qb::proto::tcp::sniffer
