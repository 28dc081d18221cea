#pragma once
// tcpStream: one direction of a client connection, its segments kept in
// ascending sequence order by the reassembly and read through TcpReader.

#include <cstdint>
#include <vector>

#include "proto/pcap/pkt/packet.h"

namespace qb::proto::tcp::sniffer {

// SeqBefore orders sequence numbers the way TCP does (serial arithmetic,
// RFC 1982): a before b when b lies less than half the number space ahead.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct tcpStream {
  std::vector<pcap::pkt::TcpPacket> packets;
  uint32_t lastAck = 0;  // AckSeq of the packet that started the current run
  uint32_t lastSeq = 0;  // Seq of the latest packet that started a run or went last

  // The direction's sequence space as far as it has been seen, kept across
  // runs so that retransmitted bytes are recognised whenever they come back.
  bool tracked = false;    // the numbers below are set
  uint32_t origin = 0;     // where following the direction began
  uint32_t seenEnd = 0;    // just past the bytes seen without a gap
  uint32_t furthest = 0;   // just past the furthest byte seen
  bool headWaits = false;  // the first packet lies behind a gap and was never handed over
  // The list holds the start of a message that waits, across a run of the
  // other direction, for its rest: a server still writing a long answer
  // while the client sends its next requests, or the other way round.
  bool carried = false;

  // Empty drops every packet. Small lists keep their storage so that the
  // common one-segment exchange does not allocate per packet; larger ones
  // give it back, so idle connections stay small.
  void Empty() {
    headWaits = false;
    carried = false;
    if (packets.capacity() > kKeptCapacity) {
      std::vector<pcap::pkt::TcpPacket>().swap(packets);
    } else {
      packets.clear();
    }
  }

  static constexpr size_t kKeptCapacity = 4;
};

// Continues says whether packet b carries on where a ends: the next
// sequence number (32-bit wrap), sent when the sender had received no less
// of its peer's bytes than when it sent a. An acknowledgement number that
// moved on only says that the peer sent more in between; one that moved
// back belongs to a packet sent before a.
inline bool Continues(const pcap::pkt::TcpPacket& a, const pcap::pkt::TcpPacket& b) {
  return b.Seq == a.Seq + static_cast<uint32_t>(a.Payload.size()) && !SeqBefore(b.AckSeq, a.AckSeq);
}

}  // namespace qb::proto::tcp::sniffer
