#pragma once
// TCP segment records decoded from captured link-layer frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"

namespace qb::proto::pcap::pkt {

// PktDecodeStatus is the outcome of decoding one frame; every value but kOk
// names why the frame was refused. The names double as metric suffixes.
enum class PktDecodeStatus : uint8_t {
  kOk = 0,
  kLong = 1,      // captured length above the wire length
  kShort = 2,     // captured length below the wire length
  kSll = 3,       // cooked capture: unknown protocol type (or cut link header)
  kEth = 4,       // Ethernet: unknown EtherType (or cut link header)
  kBsd = 5,       // null/loopback: unknown family (or cut link header)
  kUnkDlt = 6,    // unsupported link type
  kInvIp4 = 7,    // IPv4 header not TCP, bad IHL, or cut
  kInvTcp4 = 8,   // TCP header over IPv4 too short or cut
  kInv4 = 9,      // IPv4 total length inconsistent with headers or capture
  kInvIp6 = 10,   // IPv6 header not TCP (extension headers included), or cut
  kInvTcp6 = 11,  // TCP header over IPv6 too short or cut
  kInv6 = 12,     // IPv6 payload length inconsistent with headers or capture
  kUnknown = 13,  // counted by allocating callers for any refusal
};
inline constexpr size_t kNumDecodeStatus = 14;

// The link types the decoder reads; a frame of any other gets kUnkDlt.
inline constexpr int32_t kDltNull = 0;        // null/loopback: the BSD address family first
inline constexpr int32_t kDltEthernet = 1;    // Ethernet, VLAN tags included
inline constexpr int32_t kDltLinuxSll = 113;  // Linux cooked capture (version 1)
inline constexpr int32_t kDecodedLinkTypes[] = {kDltNull, kDltEthernet, kDltLinuxSll};

// String names a status ("ok", "long", ... "unknown"); above 13: "unknown".
std::string_view String(PktDecodeStatus s);

// FrameHeader is the capture library's per-frame header.
struct FrameHeader {
  int64_t TsSec = 0;
  int64_t TsUsec = 0;
  uint32_t Caplen = 0;  // bytes present in the frame buffer
  uint32_t Len = 0;     // length on the wire
};

// TCP flag bits as they appear in Flags.
inline constexpr uint16_t kFIN = 0x001, kSYN = 0x002, kRST = 0x004, kPSH = 0x008, kACK = 0x010, kURG = 0x020,
                          kECE = 0x040, kCWR = 0x080, kNS = 0x100;

// TcpPacket is one decoded TCP segment. Address words hold four address
// bytes in wire order read as a little-endian u32 (10.0.0.5 -> 0x0500000A).
// Payload is a view into the capture buffer until Save() gives the record
// its own copy; copying a saved record copies its storage.
struct TcpPacket {
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;
  bool IsRequest = false;
  bool Saved = false;
  bool IsIPv4 = true;
  runtime::WallTime Timestamp{};
  std::span<const uint8_t> Payload;

  TcpPacket() = default;
  TcpPacket(const TcpPacket& o);
  TcpPacket& operator=(const TcpPacket& o);
  TcpPacket(TcpPacket&& o) noexcept;
  TcpPacket& operator=(TcpPacket&& o) noexcept;
  // A saved copy of `o` whose payload is its own copy of `payload` (that of
  // `o`, or none).
  TcpPacket(const TcpPacket& o, std::span<const uint8_t> payload);

  // Save makes Payload storage owned by the record (no-op when Saved).
  void Save();
  // SetOwnedPayload replaces the payload by a copy of `bytes`, owned.
  void SetOwnedPayload(std::span<const uint8_t> bytes);
  // ClearPayload empties the payload and releases owned storage.
  void ClearPayload();

  // Endpoint texts: "10.0.0.1:9042", "[fe80::1]:9042", "[10.0.0.1]:9042".
  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  void Rebind();
  void CopyFields(const TcpPacket& o);
  // CopyFrom copies `o`, its payload too when it is saved; TakeViewOf takes
  // the fields and the payload view of `o`, whose storage was moved already.
  void CopyFrom(const TcpPacket& o);
  void TakeViewOf(TcpPacket& o);
  std::vector<uint8_t> owned_;
};

// NewPacketAllocless decodes one frame of link type `dlt` into `p` without
// allocating; `data` holds h.Caplen bytes. After a non-zero status `p` is
// unspecified. IsRequest and Saved are left as they are.
PktDecodeStatus NewPacketAllocless(const FrameHeader& h, const uint8_t* data, int32_t dlt, TcpPacket& p);

// NewPacket2 decodes into a fresh record whose payload is still a view of
// `data`; none on any refusal.
std::optional<TcpPacket> NewPacket2(const FrameHeader& h, const uint8_t* data, int32_t dlt);

}  // namespace qb::proto::pcap::pkt
