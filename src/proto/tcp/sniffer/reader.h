#pragma once
// TcpReader: a protocol handler's view of the reassembled bytes of one direction
// of a connection. It reads only bytes that are contiguous in sequence space and
// changes the direction's packet list only on the handler's request (TrimAndSave,
// Clear), which is how the reassembly learns what the handler consumed.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "proto/tcp/sniffer/stream.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::proto::tcp::sniffer {

// Offset is a saved reader position: packet index and byte offset in that
// packet. A handler keeps one per direction between calls.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() {
    packetIx = 0;
    packetOffset = 0;
  }
  friend bool operator==(const Offset&, const Offset&) = default;
};

// ReadCount is the result of Read and Seek: the byte count and, when fewer bytes
// than asked were available, the end-of-data error (Error::Eof()).
struct ReadCount {
  int64_t n = 0;
  runtime::Status err;
};

// PayloadCounts are the three counts of PayloadStats, taken from the position.
struct PayloadCounts {
  uint32_t unread = 0;         // packets not yet fully read
  uint32_t readablePkts = 0;   // packets holding contiguous unread bytes
  uint32_t readableBytes = 0;  // contiguous unread bytes
};

// TcpReader works on the connection's own packet list, never on a copy. A
// reader lives for one handler call; failed reads never move the position.
class TcpReader {
 public:
  explicit TcpReader(tcpStream& stream) : stream_(&stream) {}

  // Read fills the whole buffer and advances; with fewer readable bytes it
  // copies what there is, returns that count with EOF and stays put.
  ReadCount Read(std::span<uint8_t> buf) {
    // Most reads lie within the current packet. That case is inline, so that
    // a read of a fixed size, such as a frame header, becomes a plain copy.
    if (!buf.empty() && buf.size() <= UINT32_MAX) {
      if (const uint8_t* at = inPacket(static_cast<uint32_t>(buf.size()))) {
        std::memcpy(buf.data(), at, buf.size());
        offset_ += static_cast<uint32_t>(buf.size());
        return {static_cast<int64_t>(buf.size()), {}};
      }
    }
    return readAcross(buf);
  }
  // ReadByte gives the next readable byte, or EOF.
  runtime::Result<uint8_t> ReadByte();
  // ReadUnsignedInt_le/_be read n (at most 8) bytes as an unsigned number;
  // EOF with the position unchanged when fewer are readable.
  runtime::Result<uint64_t> ReadUnsignedInt_le(uint8_t n);
  runtime::Result<uint64_t> ReadUnsignedInt_be(uint8_t n);
  // RemainingBytes is the number of contiguous unread bytes. A decoder asks
  // before every frame; the position mostly lies in the list's last packet,
  // which answers without a walk over the list.
  uint32_t RemainingBytes() const {
    const auto& pk = stream_->packets;
    const size_t n = pk.size();
    if (ix_ >= n) return 0;
    if (ix_ + 1 == n) return static_cast<uint32_t>(pk[ix_].Payload.size()) - offset_;
    return PayloadStats().readableBytes;
  }
  PayloadCounts PayloadStats() const;
  // GetTimestamp is the capture time of the packet holding the next readable
  // byte; the zero time when there is none. A decoder asks at every frame,
  // whose first byte mostly lies in the current packet: that is answered
  // inline.
  runtime::WallTime GetTimestamp() const {
    const auto& pk = stream_->packets;
    if (ix_ < pk.size() && offset_ < pk[ix_].Payload.size()) return pk[ix_].Timestamp;
    return timestampAfter();
  }
  // GetOrigin is the sending endpoint of the list's first packet (the client,
  // for requests). Only for a non-empty list.
  std::string GetOrigin() const;
  // IsIPv6: the list's packets are IPv6 ones. Only for a non-empty list.
  bool IsIPv6() const;
  // GetSeq is the sequence number of the byte at the position. Unlike the
  // position, it names the same byte whatever the reassembly drops or the
  // handler trims. Only for a non-empty list.
  uint32_t GetSeq() const;
  // Seek moves over readable bytes without copying. whence 0 starts over from
  // the beginning (and stays there when the move fails), 1 moves on from here.
  ReadCount Seek(int64_t offset, int whence);
  // TrimAndSave drops the packets before the current one and returns the
  // position to keep (packet index 0 after a trim).
  Offset TrimAndSave();
  // Load restores a saved position; one that does not fit the list is a fault.
  // A decoder loads its position once per delivery, so the check is inline.
  void Load(Offset o) { Load(o.packetIx, o.packetOffset); }
  void Load(uint32_t packetIx, uint32_t packetOffset) {
    ix_ = packetIx;
    offset_ = packetOffset;
    const auto& pk = stream_->packets;
    const bool fits = ix_ < pk.size() ? offset_ <= pk[ix_].Payload.size() : ix_ == pk.size() && offset_ == 0;
    if (!fits) misfit();
  }
  // Clear drops every buffered packet of this direction: all was consumed.
  void Clear() {
    stream_->Empty();
    ix_ = 0;
    offset_ = 0;
  }

  Offset Position() const { return {ix_, offset_}; }

 private:
  struct Block {
    uint32_t ix, offset, count;
  };
  Block ReadBlock(uint32_t count, uint8_t* out) const;
  // readAcross is Read for what the current packet does not hold whole.
  ReadCount readAcross(std::span<uint8_t> buf);
  // inPacket points at the next `count` bytes when the current packet holds
  // them all, the common case, which needs no walk over the list.
  const uint8_t* inPacket(uint32_t count) const {
    const auto& pk = stream_->packets;
    if (ix_ >= pk.size()) return nullptr;
    const std::span<const uint8_t> payload = pk[ix_].Payload;
    return payload.size() - offset_ >= count ? payload.data() + offset_ : nullptr;
  }
  // timestampAfter is GetTimestamp when the current packet holds no unread
  // byte.
  runtime::WallTime timestampAfter() const;
  // misfit throws the fault of a loaded position that does not fit the list.
  [[noreturn]] void misfit() const;

  tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace qb::proto::tcp::sniffer
