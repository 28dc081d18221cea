// Sub-sampled capture through the metrics road. One capture holds the same
// CQL session many times over, on IPv4 and on IPv6, from client ports chosen
// against the sub-sampling masks; it is read with an IPv4, an IPv6 and a
// mixed binding list at 2^0, 2^2 and 2^8. The capture filter thins IPv4
// connections only, so the figures must count every IPv6 session once and
// every IPv4 session that passed the filter 2^n times: the query figures of
// the metrics loop and the host byte totals of the packet sampler alike,
// while latencies and the loop's own counters stay as captured.

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dbagent/metrics.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/samplers.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

namespace qb::dbagent {
namespace {

using core::telemetry::Sample;
using core::telemetry::ScrubMetricNameComponent;
using proto::query::QueryEventPtr;
using proto::tcp::sniffer::GlobalStats;

constexpr uint16_t kServerPort = 9042;
// The client ports of the session's copies. Masks 3 (2 bits) and 255
// (8 bits) keep 0xA000, 0xA004 and 0xA100, and 0xA000 and 0xA100.
constexpr uint16_t kClientPorts[] = {0xA000, 0xA001, 0xA004, 0xA0FF, 0xA100, 0xA102};
constexpr int64_t kTick = 1'800'000'000;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Copy is one copy of the session: its family and client port.
struct Copy {
  bool ipv6 = false;
  uint16_t port = 0;
  friend bool operator<(const Copy& a, const Copy& b) { return std::tie(a.ipv6, a.port) < std::tie(b.ipv6, b.port); }
};

// Origin is the client endpoint of a copy's events.
std::string Origin(Copy c) { return (c.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(c.port); }

// IP bytes (headers included) by direction.
struct Volume {
  uint64_t request = 0;
  uint64_t response = 0;
};

// MixedCapture writes, for every client port, the fixture's one session as
// it is (on its IPv4 loopback addresses) and as it would be between ::1 and
// ::1, each copy after the one before, and keeps what each copy's frames
// hold of IP bytes.
struct MixedCapture {
  explicit MixedCapture(const std::string& fixture) : path(dir.path + "/mixed.pcap") {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline((test::FixtureDir() / (fixture + ".pcap")).c_str(), err);
    if (in == nullptr) throw std::runtime_error(err);
    std::vector<std::pair<pcap_pkthdr, std::vector<uint8_t>>> frames;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(in, &h, &data) == 1) frames.emplace_back(*h, std::vector<uint8_t>(data, data + h->caplen));
    pcap_close(in);

    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
    if (out == nullptr) throw std::runtime_error(pcap_geterr(dead));
    time_t shift = 0;
    for (uint16_t port : kClientPorts) {
      for (bool ipv6 : {false, true}) {
        shift += 100;  // past the session's own span
        for (const auto& [hdr, frame] : frames) Write(out, hdr, frame, {ipv6, port}, shift);
      }
    }
    pcap_dump_close(out);
    pcap_close(dead);
  }

  void Write(pcap_dumper_t* out, pcap_pkthdr hdr, const std::vector<uint8_t>& frame, Copy copy, time_t shift) {
    ASSERT_EQ(hdr.caplen, hdr.len);
    ASSERT_GE(frame.size(), 34u);
    ASSERT_EQ(Be16(&frame[12]), 0x0800);
    const size_t ihl = (frame[14] & 0xf) * 4u;
    const size_t total = Be16(&frame[16]);
    ASSERT_EQ(frame[23], 6);
    ASSERT_EQ(14 + total, frame.size());
    std::vector<uint8_t> tcp(frame.begin() + 14 + static_cast<ptrdiff_t>(ihl), frame.end());
    const bool request = Be16(&tcp[2]) == kServerPort;
    PutBe16(&tcp[request ? 0 : 2], copy.port);

    std::vector<uint8_t> f(frame.begin(), frame.begin() + 14);
    if (copy.ipv6) {
      PutBe16(&f[12], 0x86dd);
      // Version 6, next header TCP, hop limit 64, from ::1 to ::1.
      uint8_t ip6[40] = {0x60};
      PutBe16(&ip6[4], static_cast<uint16_t>(tcp.size()));
      ip6[6] = 6;
      ip6[7] = 64;
      ip6[23] = ip6[39] = 1;
      f.insert(f.end(), std::begin(ip6), std::end(ip6));
    } else {
      f.insert(f.end(), frame.begin() + 14, frame.begin() + 14 + static_cast<ptrdiff_t>(ihl));
    }
    f.insert(f.end(), tcp.begin(), tcp.end());
    Volume& v = bytes[copy];
    (request ? v.request : v.response) += f.size() - 14;
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(f.size());
    hdr.ts.tv_sec += shift;
    pcap_dump(reinterpret_cast<u_char*>(out), &hdr, f.data());
  }

  test::TempDir dir{"qb-subsampling"};
  const std::string path;
  std::map<Copy, Volume> bytes;
};

// Binding is a binding list and the families it watches.
struct Binding {
  const char* name;
  const char* text;
  bool ipv4, ipv6;
};
constexpr Binding kBindings[] = {
    {"ipv4", "127.0.0.1:9042", true, false},
    {"ipv6", "[::1]:9042", false, true},
    {"both", "127.0.0.1:9042,[::1]:9042", true, true},
};

// Weight is how often a copy counts in the figures of the whole traffic: 0
// when the capture does not see it, 2^n for an IPv4 copy that passes the
// mask, 1 for an IPv6 copy.
uint64_t Weight(const Binding& b, int bits, Copy c) {
  if (c.ipv6) return b.ipv6 ? 1 : 0;
  if (!b.ipv4 || (c.port & ((1u << bits) - 1)) != 0) return 0;
  return uint64_t{1} << bits;
}

// Captured is what reading the capture gave: the events and the byte totals
// that the run added.
struct Captured {
  std::vector<QueryEventPtr> events;
  GlobalStats bytes;
};

GlobalStats Minus(const GlobalStats& a, const GlobalStats& b) {
  auto minus = [](const proto::tcp::sniffer::ByteTotals& x, const proto::tcp::sniffer::ByteTotals& y) {
    return proto::tcp::sniffer::ByteTotals{x.requestBytes - y.requestBytes, x.responseBytes - y.responseBytes};
  };
  return {minus(a.ipv4, b.ipv4), minus(a.ipv6, b.ipv6)};
}

Captured Read(const std::string& path, const Binding& b, int bits) {
  proto::ruruz::clearPrepStmts();
  proto::query::EventQueue events(proto::query::kQueryEventsCapacity);
  Captured got;
  runtime::Signal drained;
  runtime::Go("subsampling-drain", [&] {
    while (auto e = events.Recv()) got.events.push_back(*e);
    drained.Close();
  });
  const GlobalStats before = proto::tcp::sniffer::GetGlobalStats();
  auto s =
      proto::tcp::sniffer::NewTcpDumpSniffer(path, b.text, {.ipv6 = b.ipv6, .subsampling = static_cast<uint8_t>(bits)},
                                             proto::ruruz::connectionHandlerFactory(&events));
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (s.ok()) (*s)->Run(8000);
  got.bytes = Minus(proto::tcp::sniffer::GetGlobalStats(), before);
  events.Close();
  drained.Wait();
  return got;
}

using Points = std::map<std::string, double>;

// Metrics is the Sample that the metrics loop makes of `events` in one
// second, with the stats multiplier `m`.
Points Metrics(const std::vector<QueryEventPtr>& events, int64_t m) {
  Options opts;
  runtime::FakeClock clock(runtime::WallTime(std::chrono::seconds(kTick - 1)));
  checkin::Registry registry(clock);
  dbstatus::Checkpoint checkpoint(clock);
  MetricsConfig cfg;
  cfg.options = &opts;
  cfg.clock = &clock;
  cfg.registry = &registry;
  cfg.checkpoint = &checkpoint;
  cfg.points.statsMultiplier = m;
  MetricsLoop loop([](const std::string&) {}, nullptr, cfg);
  for (const QueryEventPtr& e : events) loop.OnEvent(*e);
  core::telemetry::StatsQueue stats(1);
  loop.OnTick(runtime::WallTime(std::chrono::seconds(kTick)), stats);
  Points out;
  if (auto s = stats.TryRecv(); s.ok()) {
    for (const auto& [name, p] : s.value->Points) out[name] = p.Value;
  }
  return out;
}

// HostBytes is what the packet sampler reports of `bytes` with the stats
// multiplier `m`.
Points HostBytes(const GlobalStats& bytes, uint64_t m) {
  struct OneStat final : queryagent::PacketStatsSource {
    runtime::Result<proto::pcap::stat::Stat> GetPacketStats() override {
      if (done) return runtime::Error::Eof();
      done = true;
      return proto::pcap::stat::Stat{};
    }
    bool done = false;
  } source;
  runtime::FakeClock clock;
  dbstatus::Checkpoint checkpoint(clock);
  checkpoint.SetCheckPoint();
  queryagent::PacketStatsConfig cfg;
  cfg.sendGlobalStats = true;
  cfg.statsMultiplier = m;
  cfg.checkpoint = &checkpoint;
  cfg.globalStats = [bytes] { return bytes; };
  core::polytick::TickChan ticks(2);
  ticks.Send(runtime::WallTime(std::chrono::seconds(kTick)));
  ticks.Send(runtime::WallTime(std::chrono::seconds(kTick + 1)));
  core::telemetry::StatsQueue stats(2);
  queryagent::SamplePacketStats("lo", source, ticks, stats, cfg);
  Points out;
  if (auto s = stats.TryRecv(); s.ok()) {
    for (const char* name : {"host.status.bytes_received", "host.status.bytes_sent"}) {
      if (auto it = s.value->Points.find(name); it != s.value->Points.end()) out[name] = it->second.Value;
    }
  }
  return out;
}

// Session is what one copy of the session adds to the totals family.
struct Session {
  uint64_t count = 0, rows = 0, warnings = 0, slow = 0, errors = 0;
  int64_t durationNs = 0;
  std::map<std::string, uint64_t> codes;

  explicit Session(const std::vector<QueryEventPtr>& events) {
    for (const QueryEventPtr& e : events) {
      ++count;
      durationNs += e->Duration().count();
      rows += e->AffectedRows();
      warnings += e->Warnings();
      if (e->SlowQueryFlag()) ++slow;
      if (!e->Error().empty()) {
        ++errors;
        ++codes[ScrubMetricNameComponent(e->Error())];
      }
    }
  }

  // Totals are the totals family's points of `w` such sessions.
  Points Totals(uint64_t w) const {
    const std::string p = "host.totals.queries";
    Points out;
    if (w == 0) return out;
    out[p + ".tput"] = static_cast<double>(count * w);
    const int64_t wholeMicros = durationNs * static_cast<int64_t>(w) / 1000;
    out[p + ".time_us"] = static_cast<double>(wholeMicros);
    if (rows) out[p + ".affected_rows.tput"] = static_cast<double>(rows * w);
    if (warnings) out[p + ".warnings.tput"] = static_cast<double>(warnings * w);
    if (slow) out[p + ".slow.tput"] = static_cast<double>(slow * w);
    if (errors) {
      out[p + ".errors.tput"] = out[p + ".errors.ruruz.tput"] = static_cast<double>(errors * w);
    }
    for (const auto& [code, n] : codes) {
      out[p + ".errors." + code + ".tput"] = out[p + ".errors.ruruz." + code + ".tput"] = static_cast<double>(n * w);
    }
    return out;
  }
};

bool Scaled(const std::string& name) {
  return name.rfind("agents.", 0) != 0 && name.rfind("host.totals.queries.latency.", 0) != 0 &&
         name != "host.totals.queries.digest_truncated.tput" && name.find(".p99_latency_us") == std::string::npos;
}

Points Only(const Points& p, bool scaled, const std::string& prefix = "") {
  Points out;
  for (const auto& [name, v] : p) {
    if (Scaled(name) == scaled && name.rfind(prefix, 0) == 0) out[name] = v;
  }
  return out;
}

TEST(Subsampling, OnlyThinnedConnectionsAreScaledUp) {
  const MixedCapture capture("errors-v4-snappy");
  // One copy's events, read alone from the capture of every copy.
  const Captured all = Read(capture.path, kBindings[2], 0);
  std::vector<QueryEventPtr> first;
  for (const QueryEventPtr& e : all.events) {
    if (e->Origin() == Origin({false, kClientPorts[0]})) first.push_back(e);
  }
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(all.events.size(), first.size() * std::size(kClientPorts) * 2);
  const Session session(first);
  ASSERT_GT(session.errors, 0u);
  ASSERT_GT(session.warnings, 0u);
  ASSERT_GT(session.rows, 0u);

  std::map<std::string, Points> unsubsampled;
  for (const Binding& b : kBindings) {
    for (int bits : {0, 2, 8}) {
      SCOPED_TRACE(std::string(b.name) + " 2^" + std::to_string(bits));
      const int64_t m = int64_t{1} << bits;
      const Captured got = Read(capture.path, b, bits);

      // The events are those of the copies the filter passes, and each
      // copy of the session counts as often as it stands for.
      uint64_t copies = 0, weight = 0;
      Volume bytes;
      std::multiset<std::string> origins, want;
      for (const auto& [copy, v] : capture.bytes) {
        const uint64_t w = Weight(b, bits, copy);
        weight += w;
        bytes.request += v.request * w;
        bytes.response += v.response * w;
        if (w == 0) continue;
        ++copies;
        for (size_t i = 0; i < first.size(); ++i) want.insert(Origin(copy));
      }
      for (const QueryEventPtr& e : got.events) origins.insert(e->Origin());
      EXPECT_EQ(origins, want);

      const Points points = Metrics(got.events, m);
      EXPECT_EQ(Only(points, true, "host.totals.queries."), session.Totals(weight));
      // Every event joins one query family: host.queries.<action>.<id>.tput.
      double perQuery = 0;
      for (const auto& [name, v] : points) {
        if (name.rfind("host.queries.", 0) == 0 && name.size() == 15 + 16 + 5 && name.ends_with(".tput")) perQuery += v;
      }
      EXPECT_EQ(perQuery, static_cast<double>(session.count * weight));
      // Latencies and the loop's own counters are those of the events as
      // captured, whatever the multiplier.
      EXPECT_EQ(Only(points, false), Only(Metrics(got.events, 1), false));
      EXPECT_EQ(points.at("agents.qb_ruruz_query.queries.tput"), static_cast<double>(session.count * copies));

      EXPECT_EQ(HostBytes(got.bytes, static_cast<uint64_t>(m)),
                (Points{{"host.status.bytes_received", static_cast<double>(bytes.request)},
                        {"host.status.bytes_sent", static_cast<double>(bytes.response)}}));

      // IPv6 connections are never thinned: their figures are those of the
      // whole capture, point for point.
      if (bits == 0) unsubsampled[b.name] = points;
      if (!b.ipv4) {
        EXPECT_EQ(points, unsubsampled[b.name]);
      }
    }
  }
}

}  // namespace
}  // namespace qb::dbagent
