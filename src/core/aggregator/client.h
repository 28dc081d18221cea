#pragma once
// The client through which metric points reach the local aggregator agent,
// and the two encodings of points on the wire (see docs/aggregator-wire.md).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"
#include "runtime/result.h"
#include "xnet/conn.h"

namespace qb::core::aggregator {

// Client writes datagrams to one aggregator address. One task uses it at a
// time.
class Client {
 public:
  virtual ~Client() = default;
  // Close releases the socket.
  virtual runtime::Status Close() = 0;
  // IsPacketOriented: every Write leaves as one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Reset forgets a broken connection so that the next Write starts afresh.
  virtual void Reset() = 0;
  // Write sends the bytes; the count is what was sent, also on failure.
  virtual xnet::IoResult Write(const void* buf, size_t n) = 0;
};

using ClientPtr = std::unique_ptr<Client>;

// ErrSocketTypeNotSupported is the error of a local stream-socket address,
// which this agent does not offer; callers tell it by its code,
// ErrorCode::kSocketTypeNotSupported.
runtime::Error ErrSocketTypeNotSupported();

// NewClient makes a client for a network kind and an address:
//   "auto": an address that begins with "/" is a local stream socket, any
//           other (the empty one too) is UDP;
//   "udp", "udp4", "udp6": UDPClient; "unix": UnixClient.
// Any other kind is a caller fault, "unsupported network type: <kind>".
runtime::Result<ClientPtr> NewClient(std::string_view network, std::string_view address);

// UDPClient opens an unconnected UDP socket on an ephemeral port, then
// resolves "host:port" (a name is looked up; an IPv6 literal in brackets)
// once. The first failure comes back unchanged and nothing is kept open.
// Writing zero bytes sends nothing: an empty datagram would reach the peer.
runtime::Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);

// UnixClient always fails with ErrSocketTypeNotSupported().
runtime::Result<ClientPtr> UnixClient(std::string_view address);

// ---- Encodings

// kMaxDatagram is the size a text datagram is closed at and the capacity of
// a binbuf packet.
inline constexpr size_t kMaxDatagram = 508;
// A binbuf packet's header, and the fixed part of each point before its name.
inline constexpr size_t kBinbufHeader = 16;
inline constexpr size_t kBinbufPointHead = 10;
// kBinbufMaxName is the longest name a point's one-byte length can describe.
inline constexpr size_t kBinbufMaxName = 255;

// encodeObservation appends one text line, without a line end:
// "[<host> ]<name> <value>[us] <type>". The host is left out when 0; a timer
// ('t') is written in microseconds with "us" after the number. Types other
// than c, d, g and t are a caller fault ("unimplemented type" + the letter).
void encodeObservation(uint64_t host, std::string_view name, double value, uint8_t type, std::string& buffer);

// Packed is the outcome of one binbuf encoding: the observations taken and
// the packet's length, the packet being the first `length` bytes of the buffer.
struct Packed {
  size_t count = 0;
  size_t length = 0;
};

// encodeObservationsBinbuf packs the longest prefix of `obs` that fits the
// buffer into one packet at its start. A name longer than kBinbufMaxName
// never fits. When the first observation does not fit, the count is 0 and
// the buffer is left as it was.
Packed encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<uint8_t> buffer);

}  // namespace qb::core::aggregator
