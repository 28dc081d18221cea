#include "proto/pcap/pkt/packet.h"

#include <array>
#include <cstring>

#include "runtime/text.h"
#include "xnet/addr.h"

namespace qb::proto::pcap::pkt {

using enum PktDecodeStatus;

namespace {

constexpr std::array<std::string_view, kNumDecodeStatus> kNames = {"ok",     "long",    "short",  "sll",     "eth",
                                                                   "bsd",    "unkdlt",  "invip4", "invtcp4", "inv4",
                                                                   "invip6", "invtcp6", "inv6",   "unknown"};

using runtime::BigEndian16;
using runtime::BigEndian32;
using runtime::LittleEndian32;
inline bool IsTag(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeIPv6 = 0x86DD;

// Unpack the address words back into wire bytes.
void WordBytes(uint32_t w, uint8_t* out) {
  out[0] = static_cast<uint8_t>(w);
  out[1] = static_cast<uint8_t>(w >> 8);
  out[2] = static_cast<uint8_t>(w >> 16);
  out[3] = static_cast<uint8_t>(w >> 24);
}

std::string Endpoint(bool v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  std::string out;
  if (v4) {
    xnet::IP ip(4);
    WordBytes(a0, ip.data());
    out = xnet::IPString(ip);
  } else {
    xnet::IP ip(16);
    WordBytes(a0, ip.data());
    WordBytes(a1, ip.data() + 4);
    WordBytes(a2, ip.data() + 8);
    WordBytes(a3, ip.data() + 12);
    out = "[" + xnet::IPString(ip) + "]";
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

std::string_view String(PktDecodeStatus s) {
  const auto i = static_cast<size_t>(s);
  return kNames[i < kNames.size() ? i : static_cast<size_t>(kUnknown)];
}

// The constructors do not go through the assignments: a packet is copied or
// moved several times on its way to the reassembly, and a new record needs
// neither the self-assignment check nor the release of storage it never had.
TcpPacket::TcpPacket(const TcpPacket& o) { CopyFrom(o); }

TcpPacket& TcpPacket::operator=(const TcpPacket& o) {
  if (this != &o) CopyFrom(o);
  return *this;
}

TcpPacket::TcpPacket(TcpPacket&& o) noexcept : owned_(std::move(o.owned_)) { TakeViewOf(o); }

TcpPacket& TcpPacket::operator=(TcpPacket&& o) noexcept {
  if (this == &o) return *this;
  owned_ = std::move(o.owned_);
  TakeViewOf(o);
  return *this;
}

TcpPacket::TcpPacket(const TcpPacket& o, std::span<const uint8_t> payload) : owned_(payload.begin(), payload.end()) {
  CopyFields(o);
  Rebind();
  Saved = true;
}

void TcpPacket::CopyFields(const TcpPacket& o) {
  DstAddr0 = o.DstAddr0, DstAddr1 = o.DstAddr1, DstAddr2 = o.DstAddr2, DstAddr3 = o.DstAddr3;
  SrcAddr0 = o.SrcAddr0, SrcAddr1 = o.SrcAddr1, SrcAddr2 = o.SrcAddr2, SrcAddr3 = o.SrcAddr3;
  AckSeq = o.AckSeq, Seq = o.Seq, Source = o.Source, Dest = o.Dest;
  Flags = o.Flags, HeaderLen = o.HeaderLen;
  IsRequest = o.IsRequest, Saved = o.Saved, IsIPv4 = o.IsIPv4;
  Timestamp = o.Timestamp;
}

void TcpPacket::CopyFrom(const TcpPacket& o) {
  CopyFields(o);
  if (o.Saved) {
    owned_.assign(o.Payload.begin(), o.Payload.end());
    Rebind();
  } else {
    owned_.clear();
    Payload = o.Payload;
  }
}

void TcpPacket::TakeViewOf(TcpPacket& o) {
  // Moving a vector keeps its buffer, so a saved view stays valid.
  CopyFields(o);
  Payload = o.Payload;
  o.Payload = {};
  o.Saved = false;
}

void TcpPacket::Save() {
  if (Saved) return;
  owned_.assign(Payload.begin(), Payload.end());
  Rebind();
  Saved = true;
}

void TcpPacket::SetOwnedPayload(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  owned_ = std::move(copy);
  Rebind();
  Saved = true;
}

void TcpPacket::ClearPayload() {
  owned_.clear();
  owned_.shrink_to_fit();
  Payload = {};
}

void TcpPacket::Rebind() { Payload = std::span<const uint8_t>(owned_.data(), owned_.size()); }

std::string TcpPacket::GetSrc() const { return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }
std::string TcpPacket::GetDst() const { return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

namespace {

// The link-header readers find where the network header starts and whether
// it is IPv4, reading only the caplen bytes present.

// CookedHeader reads a Linux cooked-capture header, and the VLAN tags after it.
PktDecodeStatus CookedHeader(const uint8_t* data, uint32_t caplen, TcpPacket& p, size_t& ip) {
  size_t pos = 0;
  for (;;) {
    if (pos + 16 > caplen) return kSll;
    const uint16_t type = BigEndian16(data + pos + 14);
    if (type == kTypeIPv4 || type == kTypeIPv6) {
      p.IsIPv4 = type == kTypeIPv4;
      ip = pos + 16;
      return kOk;
    }
    if (!IsTag(type)) {
      if (pos + 20 > caplen) return kSll;
      const uint16_t next = BigEndian16(data + pos + 18);
      if (next != kTypeIPv4 && next != kTypeIPv6) return kSll;
    }
    pos += 4;
  }
}

// EthernetHeader reads an Ethernet header and its VLAN tags.
PktDecodeStatus EthernetHeader(const uint8_t* data, uint32_t caplen, TcpPacket& p, size_t& ip) {
  size_t pos = 0;
  for (;;) {
    if (pos + 14 > caplen) return kEth;
    const uint16_t type = BigEndian16(data + pos + 12);
    if (type == kTypeIPv4 || type == kTypeIPv6) {
      p.IsIPv4 = type == kTypeIPv4;
      ip = pos + 14;
      return kOk;
    }
    if (type == 0x0000) {
      ip = pos + 16;
      return kOk;
    }
    if (!IsTag(type)) return kEth;
    pos += 4;
  }
}

// LoopbackHeader reads the null/loopback link's address family word.
PktDecodeStatus LoopbackHeader(const uint8_t* data, uint32_t caplen, TcpPacket& p, size_t& ip) {
  if (caplen < 4) return kBsd;
  const uint32_t family = LittleEndian32(data);
  // AF_INET is 2 everywhere; AF_INET6 is 24, 28 or 30 depending on the system
  // that wrote the capture.
  if (family == 24 || family == 28 || family == 30) {
    p.IsIPv4 = false;
  } else if (family != 2) {
    return kBsd;
  }
  ip = 4;
  return kOk;
}

PktDecodeStatus LinkHeader(int32_t dlt, const uint8_t* data, uint32_t caplen, TcpPacket& p, size_t& ip) {
  switch (dlt) {
    case kDltLinuxSll:
      return CookedHeader(data, caplen, p, ip);
    case kDltEthernet:
      return EthernetHeader(data, caplen, p, ip);
    case kDltNull:
      return LoopbackHeader(data, caplen, p, ip);
    default:
      return kUnkDlt;
  }
}

// Segment is where the TCP header and the payload of a frame are.
struct Segment {
  size_t tcp = 0;         // offset of the TCP header
  uint32_t tcpLen = 0;    // TCP header length
  size_t payloadLen = 0;  // payload bytes after it
};

// TcpHeaderLen is the length of the TCP header at `tcp`, 0 when it is cut
// or shorter than the fixed part.
uint32_t TcpHeaderLen(const uint8_t* data, uint32_t caplen, size_t tcp) {
  if (tcp + 20 > caplen) return 0;
  const uint32_t len = (data[tcp + 12] >> 4) * 4u;
  return len < 20 || tcp + len > caplen ? 0 : len;
}

// IPv4Header reads the addresses and finds the segment behind an IPv4 header.
PktDecodeStatus IPv4Header(const uint8_t* data, uint32_t caplen, size_t ip, TcpPacket& p, Segment& seg) {
  const uint8_t* hdr = data + ip;
  if (ip + 20 > caplen) return kInvIp4;
  if ((hdr[0] >> 4) != 4 || hdr[9] != 6) return kInvIp4;
  p.SrcAddr0 = LittleEndian32(hdr + 12);
  p.DstAddr0 = LittleEndian32(hdr + 16);
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  const uint32_t ihl = (hdr[0] & 0x0F) * 4u;
  if (ihl < 20 || ip + ihl > caplen) return kInvIp4;
  seg.tcp = ip + ihl;
  seg.tcpLen = TcpHeaderLen(data, caplen, seg.tcp);
  if (seg.tcpLen == 0) return kInvTcp4;
  const uint32_t total = BigEndian16(hdr + 2);
  if (total < ihl + seg.tcpLen || ip + total > caplen) return kInv4;
  p.HeaderLen = static_cast<uint16_t>(ihl + seg.tcpLen);
  seg.payloadLen = total - ihl - seg.tcpLen;
  return kOk;
}

// IPv6Header reads the addresses and finds the segment behind an IPv6 header
// (with no extension headers).
PktDecodeStatus IPv6Header(const uint8_t* data, uint32_t caplen, size_t ip, TcpPacket& p, Segment& seg) {
  const uint8_t* hdr = data + ip;
  if (ip + 40 > caplen) return kInvIp6;
  if ((hdr[0] >> 4) != 6 || hdr[6] != 6) return kInvIp6;
  p.SrcAddr0 = LittleEndian32(hdr + 8);
  p.SrcAddr1 = LittleEndian32(hdr + 12);
  p.SrcAddr2 = LittleEndian32(hdr + 16);
  p.SrcAddr3 = LittleEndian32(hdr + 20);
  p.DstAddr0 = LittleEndian32(hdr + 24);
  p.DstAddr1 = LittleEndian32(hdr + 28);
  p.DstAddr2 = LittleEndian32(hdr + 32);
  p.DstAddr3 = LittleEndian32(hdr + 36);
  seg.tcp = ip + 40;
  seg.tcpLen = TcpHeaderLen(data, caplen, seg.tcp);
  if (seg.tcpLen == 0) return kInvTcp6;
  const uint32_t plen = BigEndian16(hdr + 4);
  if (plen < seg.tcpLen || seg.tcp + plen > caplen) return kInv6;
  p.HeaderLen = static_cast<uint16_t>(40 + seg.tcpLen);
  seg.payloadLen = plen - seg.tcpLen;
  return kOk;
}

// TcpHeader reads the ports, sequence numbers and flags, and points the
// payload into the frame.
void TcpHeader(const uint8_t* data, const Segment& seg, TcpPacket& p) {
  const uint8_t* t = data + seg.tcp;
  p.Source = BigEndian16(t);
  p.Dest = BigEndian16(t + 2);
  p.Seq = BigEndian32(t + 4);
  p.AckSeq = BigEndian32(t + 8);
  p.Flags = BigEndian16(t + 12) & 0x1FF;
  p.Payload = std::span<const uint8_t>(t + seg.tcpLen, seg.payloadLen);
}

}  // namespace

PktDecodeStatus NewPacketAllocless(const FrameHeader& h, const uint8_t* data, int32_t dlt, TcpPacket& p) {
  const uint32_t caplen = h.Caplen;
  if (caplen != h.Len) {
    const bool accepted = (dlt == kDltNull && h.Len == 2 * caplen - 4) || (dlt == kDltLinuxSll && caplen == h.Len + 16);
    if (!accepted) return caplen > h.Len ? kLong : kShort;
  }
  p.Timestamp = runtime::WallTime(runtime::Duration(h.TsSec * 1'000'000'000LL + h.TsUsec * 1000LL));
  p.IsIPv4 = true;

  // Every read is preceded by a check against caplen: the frame may have
  // been taken in through a length exception or be malformed.
  size_t ip = 0;
  if (const PktDecodeStatus st = LinkHeader(dlt, data, caplen, p, ip); st != kOk) return st;
  Segment seg;
  const PktDecodeStatus st = p.IsIPv4 ? IPv4Header(data, caplen, ip, p, seg) : IPv6Header(data, caplen, ip, p, seg);
  if (st != kOk) return st;
  TcpHeader(data, seg, p);
  return kOk;
}

std::optional<TcpPacket> NewPacket2(const FrameHeader& h, const uint8_t* data, int32_t dlt) {
  TcpPacket p;
  if (NewPacketAllocless(h, data, dlt, p) != kOk) return std::nullopt;
  return p;
}

}  // namespace qb::proto::pcap::pkt
