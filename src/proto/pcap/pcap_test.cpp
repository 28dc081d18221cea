#include "proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "proto/pcap/pcap_testing.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/fixtures.h"
#include "support/log.h"
#include "support/tempdir.h"

namespace qb::proto::pcap {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::Segment;

Segment Data(const std::string& text) {
  Segment s;
  s.payload.assign(text.begin(), text.end());
  return s;
}

// One DLT 1 frame per refusal status that Ethernet framing can produce.
std::vector<Frame> OneFramePerStatus() {
  std::vector<Frame> f;
  const Bytes ok = testing::EthernetFor(Data("ok"));
  f.push_back({ok});
  f.push_back({ok, 1'700'000'000, 0, static_cast<uint32_t>(ok.size() - 1)});  // 1 long
  f.push_back({ok, 1'700'000'000, 0, static_cast<uint32_t>(ok.size() + 9)});  // 2 short
  f.push_back({testing::Ethernet(testing::IPv4Packet(Data("a")), 0x0806)});   // 4
  Segment udp;
  udp.ipProto = 17;
  f.push_back({testing::EthernetFor(udp)});  // 7
  Bytes ip = testing::IPv4Packet(Data("abcd"));
  ip[32] = 0x40;
  f.push_back({testing::Ethernet(ip, 0x0800)});  // 8
  ip = testing::IPv4Packet(Data("abcd"));
  testing::PutBe16(ip, 2, 30);
  f.push_back({testing::Ethernet(ip, 0x0800)});  // 9
  Segment v6 = Data("abcd");
  v6.src = "fd00::1";
  v6.dst = "fd00::5";
  f.push_back({testing::Ethernet(testing::IPv6Packet(v6, 0), 0x86DD)});  // 10
  Bytes ip6 = testing::IPv6Packet(v6);
  ip6[52] = 0x10;
  f.push_back({testing::Ethernet(ip6, 0x86DD)});  // 11
  ip6 = testing::IPv6Packet(v6);
  testing::PutBe16(ip6, 4, 10);
  f.push_back({testing::Ethernet(ip6, 0x86DD)});  // 12
  f.push_back({ok});
  return f;
}

std::unique_ptr<Pcap> Open(const std::string& path) {
  auto [p, st] = OpenOffline(path);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return std::move(p);
}

TEST(Pcap, FileLoopCountsEveryFrameAndEachRefusal) {
  testing::TempFile file;
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, OneFramePerStatus()));
  auto p = Open(file.path());
  EXPECT_EQ(p->DatalinkType(), 1);
  EXPECT_EQ(p->Datalink(), 1);
  std::vector<std::string> seen;
  p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    EXPECT_FALSE(pk.Saved);
    seen.emplace_back(pk.Payload.begin(), pk.Payload.end());
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(p->PktCnt(), 11u);
  const size_t counted[] = {1, 2, 4, 7, 8, 9, 10, 11, 12};
  for (size_t s = 0; s < pkt::kNumDecodeStatus; ++s) {
    const bool expect = std::find(std::begin(counted), std::end(counted), s) != std::end(counted);
    EXPECT_EQ(p->PktErr(static_cast<pkt::PktDecodeStatus>(s)), expect ? 1u : 0u) << s;
  }
  // Savefiles have no library statistics; the failure is passed on.
  auto st = p->Getstats();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message(), "");
}

TEST(Pcap, OtherLinkTypesCountTheirStatuses) {
  const struct {
    uint32_t dlt;
    Bytes frame;
    pkt::PktDecodeStatus status;
  } cases[] = {
      {113, testing::Sll(testing::IPv4Packet(Data("x")), 0x0806), pkt::PktDecodeStatus::kSll},
      {0, testing::Null(testing::IPv4Packet(Data("x")), 23), pkt::PktDecodeStatus::kBsd},
      {105, testing::EthernetFor(Data("x")), pkt::PktDecodeStatus::kUnkDlt},
  };
  for (const auto& c : cases) {
    testing::TempFile file;
    ASSERT_TRUE(testing::WritePcap(file.path(), c.dlt, {{c.frame}}));
    auto p = Open(file.path());
    p->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
    EXPECT_EQ(p->PktCnt(), 1u);
    EXPECT_EQ(p->PktErr(c.status), 1u) << c.dlt;
  }
}

TEST(Pcap, AllocatingLoopCountsRefusalsAsUnknown) {
  testing::TempFile file;
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, OneFramePerStatus()));
  auto p = Open(file.path());
  int calls = 0;
  p->LoopWithCallback(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p->PktCnt(), 11u);
  EXPECT_EQ(p->PktErr(pkt::PktDecodeStatus::kUnknown), 9u);
  EXPECT_EQ(p->PktErr(pkt::PktDecodeStatus::kShort), 0u);
}

TEST(Pcap, CallbackAnsweringTrueStopsTheLoop) {
  testing::TempFile file;
  const Bytes ok = testing::EthernetFor(Data("x"));
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, {{ok}, {ok}, {ok}}));
  auto p = Open(file.path());
  int calls = 0;
  p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, true; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p->PktCnt(), 1u);
}

// Read in batches, a file's frames still come once each and in order, the
// count and a stop still end the loop, and a batch end follows every read of
// at most kFileBatch frames and the last frame.
TEST(Pcap, BatchedLoopEndsEveryBatchAndTheLast) {
  testing::TempFile file;
  std::vector<Frame> frames;
  frames.reserve(600);
  for (int i = 0; i < 600; ++i) frames.push_back({testing::EthernetFor(Data(std::to_string(i)))});
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, frames));
  struct Case {
    int32_t count;
    size_t stopAt;  // the callback answers true for this frame
    size_t want;
  };
  for (const Case& c : {Case{0, 1000, 600}, Case{300, 1000, 300}, Case{0, 9, 10}}) {
    SCOPED_TRACE(c.want);
    auto p = Open(file.path());
    std::vector<std::string> seen;
    std::vector<size_t> ends;
    p->LoopWithCallbackAllocless(
        c.count,
        [&](pkt::TcpPacket& pk) {
          seen.emplace_back(pk.Payload.begin(), pk.Payload.end());
          return seen.size() == c.stopAt + 1;
        },
        [&] { ends.push_back(seen.size()); });
    ASSERT_EQ(seen.size(), c.want);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i));
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), c.want);
    size_t before = 0;
    for (size_t e : ends) {
      EXPECT_GE(e, before);
      EXPECT_LE(e - before, static_cast<size_t>(Pcap::kFileBatch));
      before = e;
    }
  }
}

TEST(Pcap, FaultInCallbackIsRethrownAfterTheLoop) {
  testing::TempFile file;
  const Bytes ok = testing::EthernetFor(Data("x"));
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, {{ok}, {ok}, {ok}, {ok}}));
  auto p = Open(file.path());
  int calls = 0;
  try {
    p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) -> bool {
      if (++calls == 2) throw std::runtime_error("boom");
      return false;
    });
    FAIL() << "no rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p->PktCnt(), 2u);
  // The handle stays usable: the loop starts again where the file stands.
  p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 4);
}

// Damaged copies of a real capture: the loop hands on the frames before the
// damage and then says, with the file's name and the library's text, that
// the rest was not read. Both loops end the same way.
TEST(Pcap, ADamagedFileEndsTheLoopWithAWarning) {
  const std::filesystem::path fixture = qb::test::FixtureDir() / "basic-v4.pcap";
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << fixture << ": set QB_SOURCE_DIR to the source tree (ctest sets it)";
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 200u);
  constexpr size_t kFileHeader = 24;
  constexpr size_t kRecordHeader = 16;
  auto capturedLength = [&](size_t record) {
    uint32_t n = 0;
    std::memcpy(&n, whole.data() + record + 8, sizeof n);  // the fixture is little-endian
    return size_t{n};
  };
  const size_t second = kFileHeader + kRecordHeader + capturedLength(kFileHeader);
  const size_t third = second + kRecordHeader + capturedLength(second);
  std::string impossible = whole;
  const uint32_t huge = 0x7FFFFFF0;
  std::memcpy(impossible.data() + third + 8, &huge, sizeof huge);
  std::string garbage = whole.substr(0, kFileHeader);
  std::mt19937 rng(7);
  for (int i = 0; i < 64; ++i) garbage.push_back(static_cast<char>(rng()));
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t frames;  // handed to the loop before it ends
    bool warned;
  };
  const Case cases[] = {
      {"whole.pcap", whole, 0, false},
      {"cut.pcap", whole.substr(0, third + kRecordHeader + 5), 2, true},
      {"cut-header.pcap", whole.substr(0, third + 7), 2, true},
      {"impossible.pcap", impossible, 2, true},
      {"garbage.pcap", garbage, 0, true},
  };
  qb::test::TempDir dir;
  for (bool batched : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? " batched" : ""));
      const std::string path = dir.Write(c.name, c.bytes);
      auto p = Open(path);
      qb::test::LogLines log(log::kInfo);
      auto none = [](pkt::TcpPacket&) { return false; };
      if (batched) {
        p->LoopWithCallbackAllocless(0, none, [] {});
      } else {
        p->LoopWithCallbackAllocless(0, none);
      }
      const std::string text = log.Take();
      if (!c.warned) {
        EXPECT_EQ(text, "");
        EXPECT_GT(p->PktCnt(), 2u);
        continue;
      }
      EXPECT_EQ(p->PktCnt(), c.frames);
      EXPECT_NE(text.find("[WARN]"), std::string::npos) << text;
      const std::string line = "pcap: capture of " + path + " ended with an error: ";
      const size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_NE(text[at + line.size()], '\n') << "no library text: " << text;
    }
  }
}

TEST(Pcap, NextEx2ReadsOneFrameAtATime) {
  testing::TempFile file;
  Segment bad;
  bad.ipProto = 17;
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, {{testing::EthernetFor(Data("one"))}, {testing::EthernetFor(bad)}}));
  auto p = Open(file.path());
  auto [first, rc1] = p->NextEx2();
  EXPECT_EQ(rc1, 1);
  EXPECT_TRUE(first.Saved);
  EXPECT_EQ(std::string(first.Payload.begin(), first.Payload.end()), "one");
  auto [second, rc2] = p->NextEx2();
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(p->PktErr(pkt::PktDecodeStatus::kUnknown), 1u);
  auto [third, rc3] = p->NextEx2();
  EXPECT_EQ(rc3, -2);
  EXPECT_EQ(p->PktCnt(), 2u);
}

TEST(Pcap, OpenFailures) {
  auto [p, st] = OpenOffline("/nonexistent/file.pcap");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("No such file"), std::string::npos) << st.error().message();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->FileName, "/nonexistent/file.pcap");
  EXPECT_EQ(p->DatalinkType(), -1);
  EXPECT_FALSE(p->HasHandle());
  p->BreakLoop();
  p->Close();
  EXPECT_FALSE(p->Setfilter("tcp").ok());
}

TEST(Pcap, FiltersInstallOrReportTheLibraryText) {
  testing::TempFile file;
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, {{testing::EthernetFor(Data("x"))}}));
  auto p = Open(file.path());
  auto n = p->Setfilter("tcp and port 9999");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_GT(*n, 0u);
  auto bad = p->Setfilter("tcp and nonsense(");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), "");
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp and port 9999"});
  int calls = 0;
  p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(p->PktCnt(), 0u);
}

TEST(Pcap, AFilterNamingAnUnknownIpProtocolIsToldByCode) {
  testing::TempFile file;
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, {{testing::EthernetFor(Data("x"))}}));
  auto p = Open(file.path());
  auto unknown = p->Setfilter("ip proto \\nosuch");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), runtime::ErrorCode::kUnknownIpProto);
  EXPECT_NE(unknown.error().message().find("unknown ip proto"), std::string::npos) << unknown.error().message();
  auto syntax = p->Setfilter("tcp and nonsense(");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().code(), runtime::ErrorCode::kNone);
}

TEST(Pcap, LiveHandleSettings) {
  auto [p, st] = Create("lo");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(p->Device, "lo");
  auto neg = p->SetBufferSize(-1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "negative buffer size");
  EXPECT_TRUE(p->SetBufferSize(0).ok());
  EXPECT_TRUE(p->SetSnaplen(65552).ok());
  EXPECT_EQ(p->Snaplen, 65552);
  EXPECT_TRUE(p->SetPromisc(true).ok());
  EXPECT_EQ(p->Promisc, 1);
  EXPECT_TRUE(p->SetTimeout(25).ok());
  EXPECT_EQ(p->Timeout, 25);
  EXPECT_EQ(p->DatalinkType(), -1);
  p->Close();
  p->Close();
  p->BreakLoop();
  EXPECT_FALSE(p->SetSnaplen(1).ok());
}

TEST(Pcap, ActivateUnknownDevice) {
  auto [p, st] = Create("nosuchdev");
  ASSERT_TRUE(st.ok());
  auto act = p->Activate();
  ASSERT_FALSE(act.ok());
  // Without CAP_NET_RAW the library reports permission first (-8).
  const std::string& m = act.error().message();
  EXPECT_TRUE(m == "(errnum=-5)" || m == "(errnum=-8)") << m;
  if (geteuid() == 0) {
    EXPECT_EQ(m, "(errnum=-5)");
  }
  EXPECT_EQ(p->DatalinkType(), -1);
}

TEST(Pcap, DeviceListing) {
  auto all = FindAllDevs();
  if (!all.ok()) GTEST_SKIP() << "no capture devices: " << all.error().message();
  for (const Interface& itf : *all) {
    EXPECT_FALSE(itf.Name.empty());
    EXPECT_FALSE(itf.Addresses.empty()) << itf.Name;
    for (const auto& a : itf.Addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16);
    const std::array<uint8_t, 6> want = itf.IsLoopback() ? std::array<uint8_t, 6>{0x02, 0, 0x4c, 0x4f, 0x4f, 0x50}
                                                         : std::array<uint8_t, 6>{255, 255, 255, 255, 255, 255};
    EXPECT_EQ(itf.HardwareAddr, want);
    EXPECT_NE(itf.Name, "any");
  }
  auto lo = FindOneDev("lo");
  if (lo.ok()) {
    EXPECT_TRUE(lo->IsLoopback());
    EXPECT_EQ(lo->FlagsString(), "up|loopback");
  }
  auto upper = FindOneDev("LO");
  ASSERT_FALSE(upper.ok());
  EXPECT_TRUE(upper.error().IsEof());
}

TEST(Pcap, AddressConversion) {
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_addr.s6_addr[15] = 1;
  s6.sin6_scope_id = 3;
  auto ip6 = getNetAddr(reinterpret_cast<sockaddr*>(&s6));
  ASSERT_TRUE(ip6.ok());
  EXPECT_EQ(xnet::IPString(*ip6), "::1");
  sockaddr other{};
  other.sa_family = 17;
  auto bad = getNetAddr(&other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Unsupported address type 17");
}

TEST(Pcap, StatText) {
  stat::Stat s;
  EXPECT_EQ(s.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
  s.Captured = 10;
  s.DecodeErr = {{"short", 2}, {"inv4", 3}};
  s.Received = 20;
  s.Dropped = 1;
  s.IfDropped = 4;
  s.ConnTracked = 7;
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 20\nDropped: 1\nIfDropped: 4");
}

TEST(Pcap, BreakLoopRacesClose) {
  // BreakLoop from other tasks while handles are looped and closed: the
  // handle's lock keeps pcap_breakloop off a closed handle.
  testing::TempFile file;
  std::vector<Frame> frames(50, Frame{testing::EthernetFor(Data("x"))});
  ASSERT_TRUE(testing::WritePcap(file.path(), 1, frames));
  for (int round = 0; round < 50; ++round) {
    auto p = Open(file.path());
    std::atomic<bool> done{false};
    runtime::Signal finished;
    runtime::Go("breaker", [&] {
      for (int i = 0; i < 200 && !done.load(); ++i) p->BreakLoop();
      finished.Close();
    });
    p->LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
    p->Close();
    done = true;
    finished.Wait();
  }
}

// A live handle on lo (needs CAP_NET_RAW): UDP datagrams that pass the
// filter are counted as "invip4" in the library-backed statistics.
TEST(PcapLive, LoopbackStatisticsCountRefusals) {
  auto created = Create("lo");  // not a structured binding: the loop lambda captures it
  std::unique_ptr<Pcap>& p = created.first;
  ASSERT_TRUE(created.second.ok());
  ASSERT_TRUE(p->SetSnaplen(65552).ok());
  ASSERT_TRUE(p->SetTimeout(10).ok());
  auto act = p->Activate();
  if (!act.ok()) GTEST_SKIP() << "live capture on lo not permitted: " << act.error().message();
  EXPECT_EQ(p->DatalinkType(), 1);

  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto filtered = p->Setfilter("udp and dst port " + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(filtered.ok()) << filtered.error().message();
  auto before = p->Getstats();
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_TRUE(before->DecodeErr.empty());
  EXPECT_EQ(before->Captured, 0u);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sendto(tx, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 5);
  }
  runtime::Signal ended;
  int calls = 0;
  runtime::Go("live-loop", [&] {
    p->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls, false; });
    ended.Close();
  });
  const auto deadline = runtime::SystemClock().Mono() + std::chrono::seconds(5);
  while (p->PktErr(pkt::PktDecodeStatus::kInvIp4) < 3 && runtime::SystemClock().Mono() < deadline) {
    runtime::Signal().WaitUntil(runtime::SystemClock().Mono() + std::chrono::milliseconds(2));
  }
  p->BreakLoop();  // an idle live loop ends only when broken
  ASSERT_TRUE(ended.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(5)));
  auto after = p->Getstats();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->DecodeErr, (std::map<std::string, uint32_t>{{"invip4", 3}}));
  EXPECT_EQ(after->Captured, 3u);
  EXPECT_GE(after->Received, 3u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(after->String().substr(0, after->String().find("\nReceived")), "Captured: 3\nDecodeErr: 3");
  p->Close();
  close(rx);
  close(tx);
}

}  // namespace
}  // namespace qb::proto::pcap
