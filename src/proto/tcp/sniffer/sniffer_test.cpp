#include "proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "proto/tcp/sniffer/sniffer_testing.h"
#include "runtime/signal.h"
#include "support/stderr.h"

namespace qb::proto::tcp::sniffer {
namespace {

using pcap::testing::TempFile;
using pcap::testing::WritePcap;
using testing::Bytes;
using testing::Cat;
using testing::Conversation;
using testing::Frame;
using testing::Record;
using testing::Segment;
using Lines = std::vector<std::string>;

constexpr uint16_t kFin = 0x011, kRst = 0x004, kFinRst = 0x015, kAck = 0x010;

Bytes Part(const Bytes& b, size_t from, size_t to) { return Bytes(b.data() + from, b.data() + to); }

// FileRun writes the frames, reads them through NewTcpDumpSniffer and a
// recording handler, and gives what the handlers emitted and the events.
struct FileRun {
  std::shared_ptr<testing::Handlers> all = std::make_shared<testing::Handlers>();
  std::shared_ptr<runtime::Chan<ConnectionState>> events = std::make_shared<runtime::Chan<ConnectionState>>(1024);
  Lines records;
  std::vector<int> eventList;

  void Run(const std::vector<Frame>& frames, CapSyncMode mode = CapSyncMode::kModeSync, int64_t maxConn = 100,
           const std::string& binds = "10.0.0.5:9042", int vlanLevel = 0, uint32_t dlt = 1) {
    TempFile file;
    ASSERT_TRUE(WritePcap(file.path(), dlt, frames));
    auto s = NewTcpDumpSniffer(file.path(), binds, {.ipv6 = true, .vlanLevel = vlanLevel}, testing::Factory(all));
    ASSERT_TRUE(s.ok()) << s.error().message();
    (*s)->reportIncompletePayload = true;
    (*s)->syncMode = mode;
    (*s)->ConnectionEvent = events;
    (*s)->Run(maxConn);
    EXPECT_TRUE((*s)->GetPacketStats().error().IsEof());
    records = all->Drain();
    eventList = testing::Events(*events);
  }
};

// BytesSince gives the IPv4 and the IPv6 bytes captured since `before`.
std::pair<uint64_t, uint64_t> BytesSince(const GlobalStats& before) {
  const GlobalStats now = GetGlobalStats();
  auto sum = [](const ByteTotals& t) { return t.requestBytes + t.responseBytes; };
  return {sum(now.ipv4) - sum(before.ipv4), sum(now.ipv6) - sum(before.ipv6)};
}

// A clean exchange: handshake, request, response, FIN from the client.
std::vector<Segment> CleanExchange(Conversation& c, const std::string& q, const std::string& r) {
  std::vector<Segment> s = c.Handshake();
  s.push_back(c.FromClient(Record(q)));
  s.push_back(c.FromServer(Record(r)));
  s.push_back(c.FromClient({}, kAck));
  s.push_back(c.FromClient({}, kFin));
  return s;
}

TEST(SnifferKeys, KeysOfClientsAndBindings) {
  EXPECT_EQ(BindingKey({xnet::GetIP("10.0.0.5"), 52000}), 0x500000ACB20u);
  EXPECT_EQ(BindingKey({xnet::GetIP("::1"), 9042}), 0x12352u);
  xnet::IP v6 = xnet::GetIP("fd00::5");
  EXPECT_EQ(ipv6hash48(v6.data()), 0xFD0000000005u);
  EXPECT_EQ(ipv6hash48_comp(0x000000FD, 0, 0, 0x05000000), 0xFD0000000005u);
}

TEST(SnifferFilter, Texts) {
  struct Case {
    std::vector<std::string> binds;
    uint8_t bits;
    int vlanLevel, vlanID;
    int32_t dlt;
    std::string want;
  };
  const std::string f1 =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))";
  const Case cases[] = {
      {{"10.0.0.5:9042"}, 0, 0, 0, 1, f1},
      {{"[fd00::5]:9042"},
       0,
       0,
       0,
       1,
       "tcp and ((dst host fd00::5 and dst port 9042) or (src host fd00::5 and src port 9042))"},
      {{"10.0.0.5:9042", "10.0.0.6:9042"},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst port 9042 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 9042 and "
       "(src host 10.0.0.5 or src host 10.0.0.6)))"},
      {{"10.0.0.5:9042", "10.0.0.6:9043"},
       0,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042) or "
       "(dst host 10.0.0.6 and dst port 9043) or (src host 10.0.0.6 and src port 9043))"},
      {{"10.0.0.5:9042"},
       2,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&3=0) or (src host 10.0.0.5 and src "
       "port 9042 and tcp[3]&3=0))"},
      {{"10.0.0.5:9042"},
       9,
       0,
       0,
       1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]=0) or (src host 10.0.0.5 and src port "
       "9042 and tcp[3]=0))"},
      {{"10.0.0.5:9042", "[fd00::5]:9042"},
       2,
       0,
       0,
       1,
       "tcp and ((dst host 10.0.0.5 and dst port 9042 and tcp[1]&3=0) or (src host 10.0.0.5 and src port 9042 and "
       "tcp[3]&3=0) or (dst host fd00::5 and dst port 9042) or (src host fd00::5 and src port 9042))"},
      {{"10.0.0.5:9042"}, 0, 2, 100, 1, "(" + f1 + ") or ((vlan 100) and (" + f1 + ")) or (vlan and (" + f1 + "))"},
      {{"10.0.0.5:9042"}, 0, 1, 0, 1, "(" + f1 + ") or (vlan and (" + f1 + "))"},
      {{"10.0.0.5:9042"}, 0, 1, 0, 113, f1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaptureFilter(testing::Device("d", c.binds),
                            {.vlanLevel = c.vlanLevel, .vlanID = c.vlanID, .subsampling = c.bits}, c.dlt),
              c.want);
  }
}

TEST(SnifferFilter, SetupRetriesWithoutTheProtocolKeywordAndReportsFailures) {
  auto sh = std::make_shared<testing::ScriptedGenerator::Shared>();
  sh->filterError = "unknown ip proto 'tcp'";
  qb::test::CaptureStderr captured_stderr;
  auto s = NewSnifferOver(std::make_unique<testing::ScriptedGenerator>(testing::Steps({}), false, sh),
                          testing::Device("eth9", {"10.0.0.5:9042"}), {}, nullptr);
  std::string log = captured_stderr.Stop();
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(sh->filters.size(), 2u);
  const std::string second = "tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))";
  EXPECT_EQ(sh->filters[1], second);
  EXPECT_NE(log.find("[eth9] Applying filter [7]: " + second), std::string::npos) << log;

  sh = std::make_shared<testing::ScriptedGenerator::Shared>();
  sh->filterError = "syntax error";
  s = NewSnifferOver(std::make_unique<testing::ScriptedGenerator>(testing::Steps({}), false, sh),
                     testing::Device("eth9", {"10.0.0.5:9042"}), {}, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "Error: setting filter [ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) "
            "or (src host 10.0.0.5 and src port 9042))] on eth9 failed: syntax error");
  EXPECT_TRUE(sh->closed);

  sh = std::make_shared<testing::ScriptedGenerator::Shared>();
  s = NewSnifferOver(std::make_unique<testing::ScriptedGenerator>(testing::Steps({}), false, sh),
                     testing::Device(kTestDevice, {}), {}, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "sniffer.setup error: QBtestDEV()");
  EXPECT_FALSE(sh->closed);
}

TEST(SnifferFilter, FileSniffers) {
  TempFile file;
  ASSERT_TRUE(WritePcap(file.path(), 113, {}));
  qb::test::CaptureStderr captured_stderr;
  auto s = NewTcpDumpSniffer(file.path(), "0.0.0.0:9042", {.vlanLevel = 1}, nullptr);
  std::string log = captured_stderr.Stop();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_NE(log.find("[QBtestDEV] Applying filter ["), std::string::npos) << log;
  EXPECT_NE(log.find("]: ip proto \\tcp and ((dst host 127.0.0.1 and dst port 9042) or (src host 127.0.0.1 and "
                     "src port 9042))\n"),
            std::string::npos)
      << log;
  auto missing = NewTcpDumpSniffer("/nonexistent/x.pcap", "0.0.0.0:9042", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("OpenOffline(/nonexistent/x.pcap) failed: ", 0), 0u);
  EXPECT_EQ(missing.error().message().back(), '\n');
}

TEST(SnifferTracking, OpeningAndClosing) {
  struct Case {
    const char* name;
    std::function<std::vector<Segment>(Conversation&)> segs;
    std::vector<int> events;
    Lines records;
  };
  const Case cases[] = {
      {"handshake to FIN",
       [](Conversation& c) { return CleanExchange(c, "q", "r"); },
       {1, 4},
       {"10.0.0.1:52000 > q", "10.0.0.1:52000 < r"}},
      {"SYN-ACK first",
       [](Conversation& c) {
         std::vector<Segment> h = c.Handshake();
         return std::vector<Segment>{h[1], h[2], c.FromClient(Record("q"))};
       },
       {2},
       {"10.0.0.1:52000 > q"}},
      {"request data first",
       [](Conversation& c) { return std::vector<Segment>{c.FromClient(Record("q"))}; },
       {2},
       {"10.0.0.1:52000 > q"}},
      {"untracked response, bare ACK, FIN",
       [](Conversation& c) {
         return std::vector<Segment>{c.FromServer(Record("r")), c.FromClient({}, kAck), c.FromClient({}, kFin)};
       },
       {},
       {}},
      {"FIN with RST",
       [](Conversation& c) {
         return std::vector<Segment>{c.FromClient(Record("q")), c.FromClient({}, kFinRst)};
       },
       {2, 4},
       {"10.0.0.1:52000 > q"}},
      {"RST",
       [](Conversation& c) {
         return std::vector<Segment>{c.FromClient(Record("q")), c.FromServer({}, kRst)};
       },
       {2, 5},
       {"10.0.0.1:52000 > q"}},
      {"FIN with payload",
       [](Conversation& c) {
         return std::vector<Segment>{c.FromClient(Record("q")), c.FromServer(Record("r"), kFin | 0x008)};
       },
       {2, 4},
       {"10.0.0.1:52000 > q"}},
      {"client SYN with payload",
       [](Conversation& c) {
         Segment syn = c.FromClient(Record("early"), 0x002);
         return std::vector<Segment>{syn, c.FromClient(Record("q"))};
       },
       {2},
       {"10.0.0.1:52000 > q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv;
    FileRun run;
    const GlobalStats before = GetGlobalStats();
    std::vector<Segment> segs = c.segs(conv);
    uint64_t bytes = 0;
    for (const Segment& s : segs) bytes += 40 + s.payload.size();
    run.Run(testing::Frames(segs));
    EXPECT_EQ(run.eventList, c.events);
    EXPECT_EQ(run.records, c.records);
    EXPECT_EQ(BytesSince(before), (std::pair<uint64_t, uint64_t>{bytes, 0}));
  }
}

TEST(SnifferTracking, LruEvictionAtMaxConn) {
  std::vector<Segment> segs;
  Conversation a, b, c;
  b.cport = 52001;
  c.cport = 52002;
  segs.push_back(a.FromClient(Record("a1")));
  segs.push_back(b.FromClient(Record("b1")));
  segs.push_back(a.FromServer(Record("a-r")));  // a is now the most recent
  segs.push_back(c.FromClient(Record("c1")));   // evicts b
  segs.push_back(b.FromClient(Record("b2")));   // b comes back, evicting a
  FileRun run;
  run.Run(testing::Frames(segs), CapSyncMode::kModeSync, 2);
  EXPECT_EQ(run.eventList, (std::vector<int>{2, 2, 6, 2, 6, 2}));
  EXPECT_EQ(run.all->Count(), 4u);
}

TEST(SnifferTracking, HandlerStopIsReportedOnce) {
  Conversation c;
  std::vector<Segment> segs = {c.FromClient(Record("q1")), c.FromServer(Record("r1")), c.FromClient(Record("q2")),
                               c.FromClient({}, kFin)};
  for (CapSyncMode mode : {CapSyncMode::kModeSync, CapSyncMode::kModeAsync}) {
    FileRun run;
    run.all->hook = [](testing::HandlerState&, bool isReq) { return isReq ? 2 : -1; };
    run.Run(testing::Frames(segs), mode);
    // On a connection task the stop is reported by that task, in no fixed
    // order with the capture's own events.
    std::sort(run.eventList.begin(), run.eventList.end());
    EXPECT_EQ(run.eventList, (std::vector<int>{2, 4, 9})) << int(mode);
    // Only the first request reached the handler.
    EXPECT_EQ(run.all->State(0)->Calls(), (Lines{"R-", "X", "Q@0 n=4", "C"})) << int(mode);
  }
}

TEST(SnifferTracking, IPv6AndVlanFrames) {
  Conversation v6;
  v6.client = "fd00::1";
  v6.server = "fd00::5";
  FileRun run6;
  const GlobalStats before = GetGlobalStats();
  const std::vector<Segment> exchange6 = CleanExchange(v6, "q6", "r6");
  run6.Run(testing::Frames(exchange6), CapSyncMode::kModeSync, 10, "[fd00::5]:9042");
  EXPECT_EQ(run6.eventList, (std::vector<int>{1, 4}));
  EXPECT_EQ(run6.records, (Lines{"[fd00::1]:52000 > q6", "[fd00::1]:52000 < r6"}));
  // Sub-sampling scales the two families apart, so their bytes add up apart.
  uint64_t bytes6 = 0;
  for (const Segment& s : exchange6) bytes6 += 60 + s.payload.size();
  EXPECT_EQ(BytesSince(before), (std::pair<uint64_t, uint64_t>{0, bytes6}));

  Conversation v;
  std::vector<Frame> frames;
  for (const Segment& s : CleanExchange(v, "qv", "rv")) {
    Frame f;
    f.bytes = pcap::testing::Ethernet(pcap::testing::IPv4Packet(s), 0x0800, {0x88A8, 0x8100});
    frames.push_back(f);
  }
  FileRun runv;
  runv.Run(frames, CapSyncMode::kModeSync, 10, "10.0.0.5:9042", 2);
  EXPECT_EQ(runv.eventList, (std::vector<int>{1, 4}));
  EXPECT_EQ(runv.records, (Lines{"10.0.0.1:52000 > qv", "10.0.0.1:52000 < rv"}));
}

// A mix of connections whose messages are split, reordered, repeated and
// interleaved; none loses data, so every capture mode must see the same.
std::vector<Frame> MixedCapture() {
  std::vector<Segment> segs;
  Conversation c[3];
  for (int i = 0; i < 3; ++i) {
    c[i].cport = static_cast<uint16_t>(53000 + i);
    for (const Segment& s : c[i].Handshake()) segs.push_back(s);
  }
  for (size_t round = 0; round < 4; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string tag = std::to_string(i) + "." + std::to_string(round);
      Bytes q = Cat({Record("query " + tag), Record("more " + tag)});
      Segment s1 = c[i].FromClient(Part(q, 0, 5));
      Segment s2 = c[i].FromClient(Part(q, 5, 11));
      Segment s3 = c[i].FromClient(Part(q, 11, q.size()));
      if (i == 1) {
        segs.insert(segs.end(), {s1, s3, s2, s2});  // out of order, then a retransmission
      } else {
        segs.insert(segs.end(), {s1, s2, s3});
      }
      Bytes r = Record(std::string(100 + round, 'r') + tag);
      segs.push_back(c[i].FromServer(Part(r, 0, 50)));
      segs.push_back(c[i].FromServer(Part(r, 50, r.size())));
      segs.push_back(c[i].FromClient({}, kAck));
    }
  }
  for (auto& conv : c) segs.push_back(conv.FromClient({}, kFin));
  return testing::Frames(segs);
}

std::map<std::string, Lines> ByConnection(const Lines& records) {
  std::map<std::string, Lines> m;
  for (const std::string& r : records) m[r.substr(0, r.find(' '))].push_back(r);
  return m;
}

TEST(SnifferModes, SameTracesInEveryMode) {
  std::map<std::string, Lines> want;
  std::vector<int> wantEvents;
  for (CapSyncMode mode : {CapSyncMode::kModeSync, CapSyncMode::kModeAsync, CapSyncMode::kModeAuto}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    FileRun run;
    run.Run(MixedCapture(), mode);
    std::map<std::string, Lines> got = ByConnection(run.records);
    ASSERT_EQ(got.size(), 3u);
    for (auto& [conn, lines] : got) EXPECT_EQ(lines.size(), 12u) << conn;
    if (mode == CapSyncMode::kModeSync) {
      want = got;
      wantEvents = run.eventList;
      EXPECT_EQ(wantEvents, (std::vector<int>{1, 1, 1, 4, 4, 4}));
      EXPECT_EQ(want["10.0.0.1:53001"][0], "10.0.0.1:53001 > query 1.0");
      EXPECT_EQ(want["10.0.0.1:53001"][3], "10.0.0.1:53001 > query 1.1");
    } else {
      EXPECT_EQ(got, want);
      EXPECT_EQ(run.eventList, wantEvents);
    }
  }
}

// A packet source that records the handle's frame and refusal counts when
// the sniffer closes it.
class CountingGenerator final : public TcpPacketGenerator {
 public:
  CountingGenerator(std::unique_ptr<pcap::Pcap> h, std::map<std::string, uint32_t>* counts)
      : inner_(std::move(h)), counts_(counts) {}
  void BreakLoop() override { inner_.BreakLoop(); }
  void Close() override {
    (*counts_)["captured"] = inner_.handle().PktCnt();
    for (size_t s = 1; s < pcap::pkt::kNumDecodeStatus; ++s) {
      if (uint32_t n = inner_.handle().PktErr(static_cast<pcap::pkt::PktDecodeStatus>(s))) {
        (*counts_)[std::string(pcap::pkt::String(static_cast<pcap::pkt::PktDecodeStatus>(s)))] = n;
      }
    }
    inner_.Close();
  }
  int32_t Datalink() override { return inner_.Datalink(); }
  runtime::Result<pcap::pkt::TcpPacket> GetPacket() override { return inner_.GetPacket(); }
  runtime::Result<pcap::stat::Stat> GetStats() override { return inner_.GetStats(); }
  void LoopWithCallback(int32_t n, pcap::LoopCallback cb) override { inner_.LoopWithCallback(n, cb); }
  void LoopWithCallbackAllocless(int32_t n, pcap::LoopCallback cb, const pcap::BatchEnd& batchEnd) override {
    inner_.LoopWithCallbackAllocless(n, cb, batchEnd);
  }
  runtime::Result<uint32_t> Setfilter(const std::string& f) override { return inner_.Setfilter(f); }

 private:
  LibpcapTcpPacketGenerator inner_;
  std::map<std::string, uint32_t>* counts_;
};

TEST(SnifferTracking, DecodeErrorsAreCountedByName) {
  Conversation c;
  Segment good = c.FromClient(Record("q"));
  Bytes ok = pcap::testing::EthernetFor(good);
  std::vector<Frame> frames;
  frames.push_back({ok});
  frames.push_back({ok, 1'700'000'000, 0, static_cast<uint32_t>(ok.size() - 1)});  // long
  frames.push_back({ok, 1'700'000'000, 0, static_cast<uint32_t>(ok.size() + 5)});  // short
  Bytes ip = pcap::testing::IPv4Packet(good);
  pcap::testing::PutBe16(ip, 2, 30);
  frames.push_back({pcap::testing::Ethernet(ip, 0x0800)});  // inv4
  TempFile file;
  ASSERT_TRUE(WritePcap(file.path(), 1, frames));
  auto [h, st] = pcap::OpenOffline(file.path());
  ASSERT_TRUE(st.ok());
  std::map<std::string, uint32_t> counts;
  auto all = std::make_shared<testing::Handlers>();
  auto s = NewSnifferOver(std::make_unique<CountingGenerator>(std::move(h), &counts),
                          testing::Device(kTestDevice, {"10.0.0.5:9042"}), {}, testing::Factory(all));
  ASSERT_TRUE(s.ok());
  (*s)->Run(10);
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"captured", 4}, {"long", 1}, {"short", 1}, {"inv4", 1}}));
  EXPECT_EQ(all->Drain(), Lines{"10.0.0.1:52000 > q"});
}

// Runs a sniffer on a task of its own and tells when Run has returned.
struct Running {
  std::shared_ptr<TcpConnectionSniffer> s;
  std::shared_ptr<runtime::Signal> done = std::make_shared<runtime::Signal>();
  std::thread t;
  Running(std::shared_ptr<TcpConnectionSniffer> sn, int64_t maxConn) : s(std::move(sn)) {
    t = std::thread([s = s, done = done, maxConn] {
      s->Run(maxConn);
      done->Close();
    });
  }
  bool WaitDone(std::chrono::seconds limit = std::chrono::seconds(10)) {
    return done->WaitUntil(runtime::SystemClock().Mono() + limit);
  }
  ~Running() {
    if (!done->IsClosed()) nukeAllSniffers();
    t.join();
  }
};

std::shared_ptr<TcpConnectionSniffer> Scripted(const std::string& name,
                                               std::vector<testing::ScriptedGenerator::Step> steps, bool holdOpen,
                                               const std::shared_ptr<testing::Handlers>& all,
                                               std::shared_ptr<testing::ScriptedGenerator::Shared> sh = nullptr) {
  if (!sh) sh = std::make_shared<testing::ScriptedGenerator::Shared>();
  auto s = NewSnifferOver(std::make_unique<testing::ScriptedGenerator>(std::move(steps), holdOpen, sh),
                          testing::Device(name, {"10.0.0.5:9042"}), {}, testing::Factory(all));
  EXPECT_TRUE(s.ok());
  (*s)->reportIncompletePayload = true;
  return *s;
}

TEST(SnifferTracking, MessagesLongerThanTheStreamLengthLimitAreCountedAndToldOncePerConnection) {
  SetStreamLengthLimit(4);
  // A record in five 2-byte segments, whose last segment alone reads as an
  // empty record: the first four are dropped at the limit, the rest is
  // consumed, and the connection goes on cleanly.
  const Bytes big = Record(std::string(6, 'x') + std::string(2, '\0'));
  auto pieces = [&](Conversation& c) {
    std::vector<Segment> v;
    for (size_t i = 0; i < big.size(); i += 2) v.push_back(c.FromClient(Part(big, i, i + 2)));
    return v;
  };
  Conversation a, b;
  b.cport = 52001;
  std::vector<Segment> segs = pieces(a);
  segs.push_back(a.FromServer(Record("r")));
  for (const Segment& p : pieces(a)) segs.push_back(p);
  segs.push_back(a.FromServer(Record("r")));
  for (const Segment& p : pieces(b)) segs.push_back(p);
  segs.push_back(a.FromClient(Record("q")));
  std::vector<testing::ScriptedGenerator::Step> steps = testing::Steps(testing::Frames(segs));
  runtime::Signal allSeen;  // the last step comes after every packet before it
  steps.back().before = [&] { allSeen.Close(); };

  qb::test::CaptureStderr captured_stderr;
  auto all = std::make_shared<testing::Handlers>();
  {
    Running run(Scripted("limit0", std::move(steps), true, all), 10);
    ASSERT_TRUE(allSeen.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
    auto st = run.s->GetPacketStats();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->StreamLimitLosses, 3u);
  }
  SetStreamLengthLimit(400);
  const std::string log = captured_stderr.Stop();
  const std::string told = "a request needed more than the stream-length limit of 4 segments and was dropped";
  size_t times = 0;
  for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++times;
  EXPECT_EQ(times, 2u) << log;
  EXPECT_NE(log.find("connection 10.0.0.1:52001: " + told), std::string::npos) << log;
}

TEST(SnifferRegistry, TheEndOfOneRunEndsEveryOther) {
  auto all = std::make_shared<testing::Handlers>();
  Running live(Scripted("live0", {}, true, all), 10);
  Running other(Scripted("live1", {}, true, all), 10);
  // Both must be registered before the third ends.
  for (int i = 0; i < 1000 && !(live.s->GetPacketStats().ok() && other.s->GetPacketStats().ok()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(live.s->GetPacketStats().ok());
  auto zero = Scripted("zero", {}, false, all);
  qb::test::CaptureStderr captured_stderr;
  zero->Run(0);  // no room for any connection: the run fails at once
  auto negative = Scripted("negative", {}, false, all);
  negative->Run(-1);
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("TCP sniffer exiting with panic: zero invalid list capacity"), std::string::npos) << log;
  EXPECT_NE(log.find("TCP sniffer exiting with panic: negative invalid list capacity"), std::string::npos) << log;
  EXPECT_TRUE(live.WaitDone());
  EXPECT_TRUE(other.WaitDone());
  EXPECT_TRUE(live.s->GetPacketStats().error().IsEof());
}

TEST(SnifferRegistry, AFaultInTheCaptureEndsTheRun) {
  Conversation c;
  auto all = std::make_shared<testing::Handlers>();
  int n = 0;
  all->hook = [&n](testing::HandlerState&, bool) -> int {
    if (++n == 2) throw runtime::Fault("handler failed");
    return -1;
  };
  std::vector<Segment> segs = {c.FromClient(Record("q1")), c.FromServer(Record("r1")), c.FromClient(Record("q2")),
                               c.FromServer(Record("r2"))};
  auto sh = std::make_shared<testing::ScriptedGenerator::Shared>();
  auto s = Scripted("faulty", testing::Steps(testing::Frames(segs)), false, all, sh);
  qb::test::CaptureStderr captured_stderr;
  s->Run(10);
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("TCP sniffer exiting with panic: faulty handler failed"), std::string::npos) << log;
  EXPECT_EQ(all->Drain(), Lines{"10.0.0.1:52000 > q1"});
  EXPECT_TRUE(sh->closed);
}

TEST(SnifferRegistry, AHandlerFaultInAFileRunStopsTheCaptureAndEveryOtherSniffer) {
  auto otherHandlers = std::make_shared<testing::Handlers>();
  Running other(Scripted("live2", {}, true, otherHandlers), 10);
  for (int i = 0; i < 1000 && !other.s->GetPacketStats().ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Conversation c;
  std::vector<Segment> segs;
  for (int i = 0; i < 5; ++i) {
    segs.push_back(c.FromClient(Record("q" + std::to_string(i))));
    segs.push_back(c.FromServer(Record("r" + std::to_string(i))));
  }
  FileRun run;
  int calls = 0;
  run.all->hook = [&calls](testing::HandlerState&, bool) -> int {
    if (++calls == 3) throw runtime::Fault("bad frame");
    return -1;
  };
  qb::test::CaptureStderr captured_stderr;
  run.Run(testing::Frames(segs));
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("TCP sniffer exiting with panic: QBtestDEV bad frame"), std::string::npos) << log;
  EXPECT_EQ(calls, 3);  // no later frame reached a handler
  EXPECT_EQ(run.records, (Lines{"10.0.0.1:52000 > q0", "10.0.0.1:52000 < r0"}));
  EXPECT_TRUE(other.WaitDone());
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
