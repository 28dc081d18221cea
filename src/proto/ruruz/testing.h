#pragma once
// Test support: wire builders for frames and notations, and a packet list
// that a real TcpReader reads, with sequence numbers and capture times.

#include <lz4.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "proto/tcp/sniffer/reader.h"
#include "proto/tcp/sniffer/stream.h"
#include "runtime/clock.h"

namespace qb::proto::ruruz::testing {

inline std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string I32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string Str(std::string_view s) { return U16(static_cast<uint16_t>(s.size())) + std::string(s); }
inline std::string LongStr(std::string_view s) { return I32(static_cast<int32_t>(s.size())) + std::string(s); }
inline std::string Val(std::optional<std::string_view> v) { return v ? LongStr(*v) : I32(-1); }

// Hex turns "0a 1b" into bytes.
inline std::string Hex(std::string_view hex) {
  std::string digits, out;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lz4Body is `plain` in the protocol's LZ4 framing.
inline std::string Lz4Body(std::string_view plain) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))), '\0');
  int n = LZ4_compress_default(plain.data(), out.data(), static_cast<int>(plain.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return I32(static_cast<int32_t>(plain.size())) + out;
}

// Frame is the wire form of one frame: the 9-byte header, then the body.
inline std::string Frame(uint8_t version, uint8_t flags, uint16_t stream, uint8_t opcode, std::string_view body) {
  return U8(version) + U8(flags) + U16(stream) + U8(opcode) + I32(static_cast<int32_t>(body.size())) +
         std::string(body);
}
inline std::string Request(uint16_t stream, uint8_t opcode, std::string_view body, uint8_t flags = 0) {
  return Frame(0x04, flags, stream, opcode, body);
}
inline std::string Response(uint16_t stream, uint8_t opcode, std::string_view body, uint8_t flags = 0) {
  return Frame(0x84, flags, stream, opcode, body);
}

// Message bodies.
inline std::string QueryBody(std::string_view text, uint16_t consistency = 1) {
  return LongStr(text) + U16(consistency) + U8(0);
}
inline std::string PrepareBody(std::string_view text) { return LongStr(text); }
inline std::string ErrorBody(int32_t code, std::string_view msg = "boom") { return I32(code) + Str(msg); }
inline std::string VoidBody() { return I32(1); }
inline std::string SetKeyspaceBody(std::string_view ks) { return I32(3) + Str(ks); }
// RowsBody: No_metadata rows with `rows` rows and no global spec.
inline std::string RowsNoMetadata(int32_t rows, int32_t columns = 1) {
  return I32(2) + I32(0x04) + I32(columns) + I32(rows);
}
inline std::string RowsGlobal(std::string_view ks, int32_t rows) {
  return I32(2) + I32(0x01) + I32(1) + Str(ks) + Str("t") + Str("c") + U16(0x0009) + I32(rows);
}
// PreparedBody: a Prepared result binding variables of `types` (v3 layout
// unless `version` >= 4, which adds pk_count 0), optional global keyspace.
inline std::string PreparedBody(std::string_view id, const std::vector<uint16_t>& types, uint8_t version = 4,
                                std::string_view ks = "") {
  std::string b = I32(4) + Str(id);
  b += I32(ks.empty() ? 0 : 1) + I32(static_cast<int32_t>(types.size()));
  if (version >= 4) b += I32(0);
  if (!ks.empty()) b += Str(ks) + Str("t");
  for (size_t i = 0; i < types.size(); ++i) {
    if (ks.empty()) b += Str("k") + Str("t");
    b += Str("v" + std::to_string(i)) + U16(types[i]);
  }
  return b + I32(0x04) + I32(0);
}
// ExecuteBody: prepared id, consistency, flags 0x01, then the values.
inline std::string ExecuteBody(std::string_view id, const std::vector<std::optional<std::string>>& values,
                               uint8_t flags = 0x01) {
  std::string b = Str(id) + U16(1) + U8(flags);
  if (flags & 0x01) {
    b += U16(static_cast<uint16_t>(values.size()));
    for (const auto& v : values) b += v ? LongStr(*v) : I32(-1);
  }
  return b;
}

// Stream is one direction's packet list. Add appends a segment that continues
// the previous one, captured at `ts`.
class Stream {
 public:
  explicit Stream(std::string origin = "10.0.0.7:50000") : origin_(std::move(origin)) {}

  void Add(std::string_view payload, runtime::WallTime ts) {
    pcap::pkt::TcpPacket p;
    p.SrcAddr0 = 0x0700000A;  // 10.0.0.7
    p.Source = 50000;
    p.Dest = 9042;
    p.Seq = next_;
    p.AckSeq = ack_;
    p.Timestamp = ts;
    p.SetOwnedPayload({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    next_ += static_cast<uint32_t>(payload.size());
    s_.packets.push_back(std::move(p));
  }
  // Gap leaves a hole in sequence space before the next segment.
  void Gap(uint32_t n) { next_ += n; }
  // Drop empties the list, as the sniffer does with data it gives up on;
  // later segments go on in sequence.
  void Drop() { s_.Empty(); }
  void NewAck() { ++ack_; }

  tcp::sniffer::TcpReader Reader() { return tcp::sniffer::TcpReader(s_); }
  size_t Packets() const { return s_.packets.size(); }

 private:
  std::string origin_;
  tcp::sniffer::tcpStream s_;
  uint32_t next_ = 1000;
  uint32_t ack_ = 1;
};

// At is a capture time: a fixed base plus an offset.
inline runtime::WallTime At(runtime::Duration d = {}) {
  return runtime::WallTime(std::chrono::seconds(1700000000)) + d;
}

}  // namespace qb::proto::ruruz::testing
