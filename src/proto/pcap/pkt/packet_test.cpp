#include "proto/pcap/pkt/packet.h"

#include <gtest/gtest.h>

#include <random>

#include "proto/pcap/pcap_testing.h"

namespace qb::proto::pcap::pkt {
namespace {

using testing::Bytes;
using testing::Segment;

struct Decoded {
  PktDecodeStatus status;
  TcpPacket p;
};

// Decodes a copy of the frame in a buffer of exactly its size, so that ASan
// sees any read past the captured bytes.
Decoded Decode(const Bytes& frame, int32_t dlt, uint32_t len = 0, int64_t usec = 0) {
  auto* buf = new uint8_t[frame.empty() ? 1 : frame.size()];
  std::copy(frame.begin(), frame.end(), buf);
  FrameHeader h{1'700'000'000, usec, static_cast<uint32_t>(frame.size()),
                len ? len : static_cast<uint32_t>(frame.size())};
  Decoded d{PktDecodeStatus::kOk, {}};
  d.status = NewPacketAllocless(h, buf, dlt, d.p);
  if (d.status == PktDecodeStatus::kOk) d.p.Save();
  delete[] buf;
  return d;
}

Segment WithPayload(std::string text) {
  Segment s;
  s.payload.assign(text.begin(), text.end());
  return s;
}

std::string PayloadText(const TcpPacket& p) { return std::string(p.Payload.begin(), p.Payload.end()); }

TEST(Packet, DecodesIPv4FieldsAndWireOrderWords) {
  Segment s = WithPayload("hello");
  s.src = "10.0.0.5";
  s.dst = "192.168.1.20";
  s.sport = 9042;
  s.dport = 52000;
  s.seq = 0x01020304;
  s.ack = 0xA0B0C0D0;
  s.flags = kNS | kACK;
  const Decoded d = Decode(testing::EthernetFor(s), 1);
  ASSERT_EQ(d.status, PktDecodeStatus::kOk);
  EXPECT_EQ(d.p.SrcAddr0, 0x0500000Au);
  EXPECT_EQ(d.p.DstAddr0, 0x1401A8C0u);
  EXPECT_EQ(d.p.SrcAddr1 | d.p.SrcAddr2 | d.p.SrcAddr3 | d.p.DstAddr1 | d.p.DstAddr2 | d.p.DstAddr3, 0u);
  EXPECT_EQ(d.p.Source, 9042);
  EXPECT_EQ(d.p.Dest, 52000);
  EXPECT_EQ(d.p.Seq, 0x01020304u);
  EXPECT_EQ(d.p.AckSeq, 0xA0B0C0D0u);
  EXPECT_EQ(d.p.Flags, 0x110);
  EXPECT_EQ(d.p.HeaderLen, 40);
  EXPECT_TRUE(d.p.IsIPv4);
  EXPECT_EQ(PayloadText(d.p), "hello");
  EXPECT_EQ(d.p.GetSrc(), "10.0.0.5:9042");
  EXPECT_EQ(d.p.GetDst(), "192.168.1.20:52000");
}

TEST(Packet, TimestampCarriesMicrosecondsIntoSeconds) {
  const Decoded d = Decode(testing::EthernetFor(WithPayload("x")), 1, 0, 1'500'000);
  ASSERT_EQ(d.status, PktDecodeStatus::kOk);
  const auto ns = d.p.Timestamp.time_since_epoch().count();
  EXPECT_EQ(ns / 1'000'000'000, 1'700'000'001);
  EXPECT_EQ(ns % 1'000'000'000, 500'000'000);
}

TEST(Packet, LinkLayersLocateTheIPHeader) {
  const Bytes ip4 = testing::IPv4Packet(WithPayload("abc"));
  Segment s6 = WithPayload("abc");
  s6.src = "::1";
  s6.dst = "fd00::5";
  const Bytes ip6 = testing::IPv6Packet(s6);
  Bytes ethZero = testing::Ethernet(ip4, 0x0000);
  ethZero.insert(ethZero.begin() + 14, {0xEE, 0xEE});  // IPv4 at 16
  Bytes sllAfterTag = testing::Sll(ip4, 0x1234);
  // Unknown protocol type whose type four bytes on is IPv4: skipped like a tag.
  sllAfterTag.insert(sllAfterTag.begin() + 16, {0x00, 0x00, 0x08, 0x00});
  struct Case {
    const char* name;
    Bytes frame;
    int32_t dlt;
    bool v4;
  } cases[] = {
      {"eth ipv4", testing::Ethernet(ip4, 0x0800), 1, true},
      {"eth 8100", testing::Ethernet(ip4, 0x0800, {0x8100}), 1, true},
      {"eth 88a8+8100", testing::Ethernet(ip4, 0x0800, {0x88A8, 0x8100}), 1, true},
      {"eth 9100 x3", testing::Ethernet(ip6, 0x86DD, {0x9100, 0x9100, 0x8100}), 1, false},
      {"eth zero type", ethZero, 1, true},
      {"eth ipv6", testing::Ethernet(ip6, 0x86DD), 1, false},
      {"sll ipv4", testing::Sll(ip4, 0x0800), 113, true},
      {"sll ipv6", testing::Sll(ip6, 0x86DD), 113, false},
      {"sll unknown then ipv4", sllAfterTag, 113, true},
      {"null 2", testing::Null(ip4, 2), 0, true},
      {"null 24", testing::Null(ip6, 24), 0, false},
      {"null 28", testing::Null(ip6, 28), 0, false},
      {"null 30", testing::Null(ip6, 30), 0, false},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.frame, c.dlt);
    ASSERT_EQ(d.status, PktDecodeStatus::kOk) << c.name;
    EXPECT_EQ(d.p.IsIPv4, c.v4) << c.name;
    EXPECT_EQ(PayloadText(d.p), "abc") << c.name;
  }
}

TEST(Packet, HeaderLengthsComeFromTheHeaders) {
  Segment s = WithPayload("data");
  s.ipOptionBytes = 4;    // IHL 6: TCP at 24
  s.tcpOptionBytes = 12;  // data offset 8: payload at TCP + 32
  const Decoded d = Decode(testing::EthernetFor(s), 1);
  ASSERT_EQ(d.status, PktDecodeStatus::kOk);
  EXPECT_EQ(d.p.HeaderLen, 24 + 32);
  EXPECT_EQ(PayloadText(d.p), "data");
}

TEST(Packet, EthernetPaddingIsNotPayload) {
  Bytes frame = testing::EthernetFor(Segment{});
  ASSERT_EQ(frame.size(), 54u);
  frame.resize(60, 0);
  const Decoded d = Decode(frame, 1);
  ASSERT_EQ(d.status, PktDecodeStatus::kOk);
  EXPECT_TRUE(d.p.Payload.empty());
}

TEST(Packet, IPv6EndpointsAndMappedAddresses) {
  Segment s = WithPayload("q");
  s.src = "::1";
  s.dst = "::ffff:10.0.0.1";
  s.sport = 9042;
  const Decoded d = Decode(testing::EthernetFor(s), 1);
  ASSERT_EQ(d.status, PktDecodeStatus::kOk);
  EXPECT_FALSE(d.p.IsIPv4);
  EXPECT_EQ(d.p.SrcAddr3, 0x01000000u);
  EXPECT_EQ(d.p.HeaderLen, 60);
  EXPECT_EQ(d.p.GetSrc(), "[::1]:9042");
  EXPECT_EQ(d.p.GetDst(), "[10.0.0.1]:9042");
}

TEST(Packet, RefusalsByStatus) {
  Segment udp;
  udp.ipProto = 17;
  Segment s6;
  s6.src = "fd00::1";
  s6.dst = "fd00::5";
  const Bytes ip4 = testing::IPv4Packet(WithPayload("abcd"));
  Bytes badVersion = ip4;
  badVersion[0] = 0x55;
  Bytes ihl4 = ip4;
  ihl4[0] = 0x44;
  Bytes tcpOff4 = ip4;
  tcpOff4[20 + 12] = 0x40;
  Bytes totalShort = ip4;
  testing::PutBe16(totalShort, 2, 39);
  Bytes totalLong = ip4;
  testing::PutBe16(totalLong, 2, static_cast<uint16_t>(ip4.size() + 1));
  Bytes ihlBeyond = ip4;
  ihlBeyond[0] = 0x4F;  // 60-byte header in a 44-byte packet
  Bytes ip6 = testing::IPv6Packet(s6);
  Bytes tcpOff6 = ip6;
  tcpOff6[40 + 12] = 0x30;
  Bytes plenShort = ip6;
  testing::PutBe16(plenShort, 4, 19);
  Bytes plenLong = ip6;
  testing::PutBe16(plenLong, 4, 21);
  const Bytes frame = testing::EthernetFor(Segment{});
  struct Case {
    const char* name;
    Bytes frame;
    int32_t dlt;
    uint32_t len;
    PktDecodeStatus want;
  } cases[] = {
      {"caplen > len", frame, 1, static_cast<uint32_t>(frame.size() - 1), PktDecodeStatus::kLong},
      {"caplen < len", frame, 1, static_cast<uint32_t>(frame.size() + 1), PktDecodeStatus::kShort},
      {"udp", testing::EthernetFor(udp), 1, 0, PktDecodeStatus::kInvIp4},
      {"version", testing::Ethernet(badVersion, 0x0800), 1, 0, PktDecodeStatus::kInvIp4},
      {"ihl 4", testing::Ethernet(ihl4, 0x0800), 1, 0, PktDecodeStatus::kInvIp4},
      {"ihl beyond capture", testing::Ethernet(ihlBeyond, 0x0800), 1, 0, PktDecodeStatus::kInvIp4},
      {"tcp offset 4", testing::Ethernet(tcpOff4, 0x0800), 1, 0, PktDecodeStatus::kInvTcp4},
      {"total < headers", testing::Ethernet(totalShort, 0x0800), 1, 0, PktDecodeStatus::kInv4},
      {"total beyond capture", testing::Ethernet(totalLong, 0x0800), 1, 0, PktDecodeStatus::kInv4},
      {"hop-by-hop", testing::Ethernet(testing::IPv6Packet(s6, 0), 0x86DD), 1, 0, PktDecodeStatus::kInvIp6},
      {"tcp offset 3 v6", testing::Ethernet(tcpOff6, 0x86DD), 1, 0, PktDecodeStatus::kInvTcp6},
      {"plen < tcp", testing::Ethernet(plenShort, 0x86DD), 1, 0, PktDecodeStatus::kInv6},
      {"plen beyond capture", testing::Ethernet(plenLong, 0x86DD), 1, 0, PktDecodeStatus::kInv6},
      {"eth type", testing::Ethernet(ip4, 0x0806), 1, 0, PktDecodeStatus::kEth},
      {"eth cut", Bytes(13, 0), 1, 0, PktDecodeStatus::kEth},
      {"eth tag cut", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 1}, 1, 0, PktDecodeStatus::kEth},
      {"sll type", testing::Sll(ip4, 0x0806), 113, 0, PktDecodeStatus::kSll},
      {"sll cut", Bytes(15, 0), 113, 0, PktDecodeStatus::kSll},
      {"bsd 23", testing::Null(ip4, 23), 0, 0, PktDecodeStatus::kBsd},
      {"bsd cut", Bytes(3, 2), 0, 0, PktDecodeStatus::kBsd},
      {"dlt 105", frame, 105, 0, PktDecodeStatus::kUnkDlt},
      {"ip4 cut", testing::Ethernet(Bytes(ip4.begin(), ip4.begin() + 19), 0x0800), 1, 0, PktDecodeStatus::kInvIp4},
      {"tcp4 cut", testing::Ethernet(Bytes(ip4.begin(), ip4.begin() + 39), 0x0800), 1, 0, PktDecodeStatus::kInvTcp4},
      {"ip6 cut", testing::Ethernet(Bytes(ip6.begin(), ip6.begin() + 39), 0x86DD), 1, 0, PktDecodeStatus::kInvIp6},
      {"tcp6 cut", testing::Ethernet(Bytes(ip6.begin(), ip6.begin() + 59), 0x86DD), 1, 0, PktDecodeStatus::kInvTcp6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.frame, c.dlt, c.len).status, c.want) << c.name;
  }
}

TEST(Packet, LengthExceptionsStillRespectCapturedBytes) {
  // DLT 0 accepts len = 2 * caplen - 4 and DLT 113 caplen = len + 16; the
  // captured bytes still bound every read.
  const Bytes null = testing::Null(testing::IPv4Packet(WithPayload("zz")), 2);
  EXPECT_EQ(Decode(null, 0, static_cast<uint32_t>(2 * null.size() - 4)).status, PktDecodeStatus::kOk);
  const Bytes sll = testing::Sll(testing::IPv4Packet(WithPayload("zz")), 0x0800);
  EXPECT_EQ(Decode(sll, 113, static_cast<uint32_t>(sll.size() - 16)).status, PktDecodeStatus::kOk);
  // A cut frame taken in through the exception is refused, not over-read.
  const Bytes cut(null.begin(), null.begin() + 30);
  EXPECT_EQ(Decode(cut, 0, 2 * 30 - 4).status, PktDecodeStatus::kInvTcp4);
}

TEST(Packet, StatusNames) {
  EXPECT_EQ(String(PktDecodeStatus::kOk), "ok");
  EXPECT_EQ(String(PktDecodeStatus::kInv4), "inv4");
  EXPECT_EQ(String(PktDecodeStatus::kUnknown), "unknown");
  EXPECT_EQ(String(static_cast<PktDecodeStatus>(200)), "unknown");
  EXPECT_EQ(String(PktDecodeStatus::kInvTcp6), "invtcp6");
}

TEST(Packet, SaveAndCopiesOwnTheirBytes) {
  Bytes frame = testing::EthernetFor(WithPayload("payload"));
  TcpPacket p;
  FrameHeader h{0, 0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
  ASSERT_EQ(NewPacketAllocless(h, frame.data(), 1, p), PktDecodeStatus::kOk);
  EXPECT_FALSE(p.Saved);
  EXPECT_EQ(p.Payload.data(), frame.data() + 54);
  TcpPacket copy = p;
  copy.Save();
  EXPECT_TRUE(copy.Saved);
  TcpPacket second = copy;  // a copy of a saved record has its own storage
  // Saved copies made in one step, with the payload or without it.
  const TcpPacket whole(p, p.Payload);
  const TcpPacket bare(p, {});
  EXPECT_TRUE(whole.Saved && bare.Saved);
  EXPECT_TRUE(bare.Payload.empty());
  EXPECT_EQ(bare.Seq, p.Seq);
  TcpPacket moved = std::move(copy);
  // The record moved from keeps no view of the storage it gave away.
  EXPECT_TRUE(copy.Payload.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(copy.Saved);           // NOLINT(bugprone-use-after-move)
  frame.assign(frame.size(), 0);
  EXPECT_EQ(PayloadText(second), "payload");
  EXPECT_EQ(PayloadText(moved), "payload");
  EXPECT_EQ(PayloadText(whole), "payload");
  EXPECT_NE(second.Payload.data(), moved.Payload.data());
  auto fresh = NewPacket2(h, frame.data(), 1);
  EXPECT_FALSE(fresh.has_value());  // zeroed frame: EtherType 0, IPv4 version 0
}

TEST(Packet, RandomFramesStayInBounds) {
  // Mutations of valid frames over every link type and length pairing; ASan
  // reports any read past the buffer.
  std::mt19937 rng(12345);
  Segment v6;
  v6.src = "::1";
  v6.dst = "::2";
  const Bytes bases[] = {testing::EthernetFor(WithPayload("abcdef")),
                         testing::Sll(testing::IPv4Packet(WithPayload("x")), 0x0800),
                         testing::Null(testing::IPv6Packet(v6), 30)};
  const int32_t dlts[] = {0, 1, 113};
  for (int i = 0; i < 20000; ++i) {
    Bytes f = bases[i % 3];
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < flips; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
    f.resize(rng() % (f.size() + 1));
    const int32_t dlt = dlts[rng() % 3];
    uint32_t len = static_cast<uint32_t>(f.size());
    if (dlt == 0 && (rng() & 1)) len = static_cast<uint32_t>(2 * f.size() - 4);
    if (dlt == 113 && (rng() & 1)) len = static_cast<uint32_t>(f.size() - 16);
    const Decoded d = Decode(f, dlt, len);
    if (d.status == PktDecodeStatus::kOk) {
      EXPECT_LE(d.p.HeaderLen + d.p.Payload.size(), f.size());
    }
  }
}

}  // namespace
}  // namespace qb::proto::pcap::pkt
