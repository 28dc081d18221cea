// Real client traffic through the whole metrics road: each committed capture
// of tests/fixtures/cql goes through the capture layer and the decoder, the
// event fan-out, the metrics loop and either aggregator sender to a loopback
// listener, in scripted seconds. The points of every second must be exactly
// those of the metric catalogue, computed here from the decoded events by a
// model of the catalogue that shares no code with the loop; the listener
// decodes the datagrams from the documented layouts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/aggregator/sender.h"
#include "core/aggregator/wire_testing.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/metrics.h"
#include "log/log.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/fanout.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/fixtures.h"

namespace qb::dbagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::telemetry::ScrubMetricNameComponent;
using proto::query::QueryEventPtr;

using qb::test::FixtureDir;

// Decode gives the capture's events in the order the decoder emits them.
std::vector<QueryEventPtr> Decode(const std::string& name) {
  proto::ruruz::clearPrepStmts();
  proto::query::EventQueue events(proto::query::kQueryEventsCapacity);
  std::vector<QueryEventPtr> got;
  runtime::Signal drained;
  runtime::Go("pipeline-drain", [&] {
    while (auto e = events.Recv()) got.push_back(*e);
    drained.Close();
  });
  auto s = proto::tcp::sniffer::NewTcpDumpSniffer((FixtureDir() / (name + ".pcap")).string(), "127.0.0.1:9042", {},
                                                  proto::ruruz::connectionHandlerFactory(&events));
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (s.ok()) (*s)->Run(8000);
  events.Close();
  drained.Wait();
  return got;
}

// SecondPoints are the points of one second: name -> (type, value).
using SecondPoints = std::map<std::string, std::pair<char, double>>;

// ---- The model of the catalogue.

struct ModelFamily {
  uint64_t count = 0;
  int64_t durationNs = 0;
  std::vector<int64_t> durations;
  uint64_t warnings = 0, rows = 0, slow = 0, errors = 0;
  std::map<std::string, uint32_t> codes;

  void Add(const proto::query::QueryEvent& e) {
    const int64_t ns = e.Duration().count();
    ++count;
    durationNs += ns;
    durations.push_back(ns);
    warnings += e.Warnings();
    rows += e.AffectedRows();
    if (ns > 100'000'000) ++slow;
    if (!e.Error().empty()) {
      std::string code = e.Error();
      for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ++errors;
      ++codes[code];
    }
  }

  // Write: exact p99 holds while a family has fewer than 500 values a second.
  void Write(const std::string& p, bool protocol, SecondPoints& out) const {
    if (count > 0) {
      out[p + ".tput"] = {'c', static_cast<double>(count)};
      const int64_t wholeMicros = durationNs / 1000;
      out[p + ".time_us"] = {'c', static_cast<double>(wholeMicros)};
      std::vector<int64_t> d = durations;
      std::sort(d.begin(), d.end());
      size_t k = static_cast<size_t>(static_cast<double>(d.size()) * 0.99);
      if (k > 0) --k;
      if (d[k] != 0) out[p + ".p99_latency_us"] = {'c', static_cast<double>(d[k]) / 1000};
    }
    if (warnings) out[p + ".warnings.tput"] = {'c', static_cast<double>(warnings)};
    if (rows) out[p + ".affected_rows.tput"] = {'c', static_cast<double>(rows)};
    if (slow) out[p + ".slow.tput"] = {'c', static_cast<double>(slow)};
    if (errors) {
      out[p + ".errors.tput"] = {'c', static_cast<double>(errors)};
      if (protocol) out[p + ".errors.ruruz.tput"] = {'c', static_cast<double>(errors)};
    }
    for (const auto& [code, n] : codes) {
      out[p + ".errors." + code + ".tput"] = {'c', static_cast<double>(n)};
      if (protocol) out[p + ".errors.ruruz." + code + ".tput"] = {'c', static_cast<double>(n)};
    }
  }
};

int BandOf(int64_t ns) {
  static const int64_t kUpper[] = {100'000,    500'000,    1'000'000,   5'000'000,   10'000'000,  20'000'000,
                                   40'000'000, 80'000'000, 160'000'000, 320'000'000, 640'000'000, 1'000'000'000};
  if (ns <= 1000) return -1;
  for (int i = 0; i < 12; ++i) {
    if (ns <= kUpper[i]) return i;
  }
  return 12;
}

const char* const kBandNames[] = {
    "0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us", "0005000us_0010000us",
    "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us", "0080000us_0160000us", "0160000us_0320000us",
    "0320000us_0640000us", "0640000us_1000000us", "1000000us_inf",
};

std::string KeyspaceKey(std::string db) {
  while (!db.empty() && std::isspace(static_cast<unsigned char>(db.front()))) db.erase(db.begin());
  while (!db.empty() && std::isspace(static_cast<unsigned char>(db.back()))) db.pop_back();
  std::string k = ScrubMetricNameComponent(db);
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(k[i]))) {
      if (i == 0 || !std::isdigit(static_cast<unsigned char>(k[i - 1]))) out += '?';
    } else {
      out += k[i];
    }
  }
  return out;
}

// Model gives the points of one second of events; `accepted` and
// `truncated` are the counters since the start.
SecondPoints Model(const std::vector<QueryEventPtr>& events, uint64_t& accepted, uint64_t& truncated) {
  std::map<std::string, ModelFamily> withProtocol, without;
  ModelFamily tagged;
  std::map<std::string, ModelFamily> tags;
  uint64_t bands[13] = {};
  for (const QueryEventPtr& e : events) {
    char id[40];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(e->QueryID()));
    withProtocol[std::string("host.queries.") + e->Action()[0] + "." + id].Add(*e);
    withProtocol["host.totals.queries"].Add(*e);
    if (!e->Database().empty() && !KeyspaceKey(e->Database()).empty())
      without["host.dbs." + KeyspaceKey(e->Database())].Add(*e);
    if (!ScrubMetricNameComponent(e->User()).empty())
      without["host.users." + ScrubMetricNameComponent(e->User())].Add(*e);
    std::string host = e->Origin().substr(0, e->Origin().find(':'));
    if (!ScrubMetricNameComponent(host).empty()) without["host.callers." + ScrubMetricNameComponent(host)].Add(*e);
    if (!ScrubMetricNameComponent(e->Verb()).empty())
      without["host.verbs." + ScrubMetricNameComponent(e->Verb())].Add(*e);
    bool anyTag = false;
    for (const auto& t : e->Tags()) {
      EXPECT_FALSE(t.Name == "qbopts" && t.Value == "sampleexplain");
      std::string n = ScrubMetricNameComponent(t.Name), v = ScrubMetricNameComponent(t.Value);
      if (n.empty() || v.empty()) continue;
      tags["host.queries.tagged." + n + "." + v].Add(*e);
      anyTag = true;
    }
    if (anyTag) tagged.Add(*e);
    if (int b = BandOf(e->Duration().count()); b >= 0) ++bands[b];
    ++accepted;
    if (e->DigestIsTruncated()) ++truncated;
  }
  SecondPoints out;
  for (const auto& [p, f] : withProtocol) f.Write(p, true, out);
  for (const auto& [p, f] : without) f.Write(p, false, out);
  if (tagged.count > 0) {
    // A young detector that never closed a bucket: rate 0, open below 10.
    out["agents.qb_ruruz_query.tags.avg_tput"] = {'g', 0};
    if (tagged.count < 10) {
      for (const auto& [p, f] : tags) f.Write(p, false, out);
      tagged.Write("host.totals.queries.tagged", false, out);
    }
  }
  for (int i = 0; i < 13; ++i)
    out[std::string("host.totals.queries.latency.band_") + kBandNames[i] + ".count"] = {'c', double(bands[i])};
  out["agents.qb_ruruz_query.queries.tput"] = {'d', static_cast<double>(accepted)};
  out["host.totals.queries.digest_truncated.tput"] = {'d', static_cast<double>(truncated)};
  return out;
}

// ---- The road: fan-out and metrics loop on their own tasks.

// kPerSecond keeps every family below the quantile buffer, where the
// percentile is exact.
constexpr size_t kPerSecond = 400;
constexpr int64_t kStart = 1'800'000'000;  // a multiple of 90: one tag-rate bucket for 89 seconds

// Road runs the events through the pipeline, one scripted second per chunk
// and one idle second at the end, and gives each second's Sample.
class Road {
 public:
  Road() : clock_(runtime::WallTime(std::chrono::seconds(kStart))), registry_(clock_), checkpoint_(clock_) {
    opts_.host_id = 42;
    cfg_.options = &opts_;
    cfg_.clock = &clock_;
    cfg_.registry = &registry_;
    cfg_.checkpoint = &checkpoint_;
    input_ = std::make_shared<proto::query::EventQueue>(1024);
    outs_ = queryagent::FanOut(input_, 1024, 1, 1);
    loop_ = std::thread([this] {
      SampleMetrics(
          *outs_[0], stats_, tick_, minute_, [](const std::string&) {}, nullptr, cfg_);
    });
  }
  // The ticks end the loop first: the end of its input would write one last
  // Sample, onto a queue that the Wire may have closed.
  ~Road() {
    tick_.Close();
    loop_.join();
    input_->Close();
  }

  core::telemetry::StatsQueue& Stats() { return stats_; }

  // Second passes the events of one second and then ticks.
  void Second(const std::vector<QueryEventPtr>& events, int64_t second) {
    for (const QueryEventPtr& e : events) input_->Send(e);
    // The fan-out hands an event to the loop's output before the dropping
    // one; once the loop's queue is empty, the loop has counted them all
    // (it handles an event on the task that took it, before any later tick).
    for (size_t i = 0; i < events.size(); ++i) ASSERT_TRUE(outs_[1]->Recv());
    for (int i = 0; i < 10'000'000 && outs_[0]->Len() > 0; ++i) std::this_thread::yield();
    ASSERT_EQ(outs_[0]->Len(), 0u);
    tick_.Send(runtime::WallTime(std::chrono::seconds(second)));
  }

 private:
  Options opts_;
  runtime::FakeClock clock_;
  checkin::Registry registry_;
  dbstatus::Checkpoint checkpoint_;
  MetricsConfig cfg_;
  std::shared_ptr<proto::query::EventQueue> input_;
  std::vector<std::shared_ptr<proto::query::EventQueue>> outs_;
  core::telemetry::StatsQueue stats_{400};
  core::polytick::TickChan tick_{1}, minute_{1};
  std::thread loop_;
};

SecondPoints PointsOf(const core::telemetry::Sample& s) {
  SecondPoints p;
  for (const auto& [name, sp] : s.Points) p[name] = {static_cast<char>(sp.Type), sp.Value};
  return p;
}

enum class Mode { kSamples, kText, kBinary };

// Wire runs a sender from the Road's metric-point queue to a loopback
// listener. The binary sender's clock stands well after the scripted
// seconds, so each Sample leaves as it arrives.
class Wire {
 public:
  Wire(core::telemetry::StatsQueue& stats, Mode mode)
      : stats_(stats), mode_(mode), clock_(runtime::WallTime(std::chrono::seconds(kStart + 10'000) + 500ms)) {
    core::aggregator::SenderOptions o{&clock_, 1};
    sender_ = std::thread([this, o] {
      if (mode_ == Mode::kBinary) {
        core::aggregator::SendGobsToAggregator(stats_, &done_, listener_.address(), "qb-ruruz-query",
                                               log::StandardWriter(), o);
      } else {
        core::aggregator::SendToAggregator(stats_, &done_, listener_.address(), "qb-ruruz-query", log::StandardWriter(),
                                           o);
      }
    });
    if (mode_ == Mode::kBinary) {
      // Past the paced loop's start delay, which waits on the clock.
      EXPECT_TRUE(clock_.AwaitSleepers(1));
      clock_.Advance(core::aggregator::kPacingTick);
    }
  }
  ~Wire() {
    stats_.Close();
    EXPECT_TRUE(done_.Recv());
    sender_.join();
  }

  // Collect reads datagrams until `n` points of one Sample have arrived,
  // checking each datagram's form on the way.
  SecondPoints Collect(size_t n, int64_t second) {
    SecondPoints got;
    size_t seen = 0;
    while (seen < n) {
      std::optional<std::string> d = listener_.Recv(5000);
      if (!d) {
        ADD_FAILURE() << "only " << seen << " of " << n << " points arrived";
        break;
      }
      std::optional<std::vector<core::aggregator::testing::Point>> points;
      if (mode_ == Mode::kBinary) {
        EXPECT_LE(d->size(), 508u);
        points = core::aggregator::testing::DecodeBinbuf(*d);
      } else {
        if (d->back() == '\n') {
          EXPECT_LT(d->size() - 1, 508u);
        } else {
          EXPECT_GE(d->size(), 508u);
        }
        points = core::aggregator::testing::DecodeText(*d);
      }
      if (!points) {
        ADD_FAILURE() << "malformed datagram of " << d->size() << " bytes";
        break;
      }
      for (const auto& p : *points) {
        EXPECT_EQ(p.host, 42u);
        if (mode_ == Mode::kBinary) {
          EXPECT_EQ(p.ts, static_cast<uint32_t>(second));
        }
        EXPECT_TRUE(got.emplace(p.name, std::pair{p.type, p.value}).second) << "twice: " << p.name;
        ++seen;
      }
    }
    return got;
  }

 private:
  core::telemetry::StatsQueue& stats_;
  Mode mode_;
  runtime::FakeClock clock_;
  core::aggregator::testing::Listener listener_;
  core::aggregator::DoneQueue done_{1};
  std::thread sender_;
};

class Pipeline : public ::testing::TestWithParam<std::tuple<std::string, Mode>> {};

TEST_P(Pipeline, SecondsGiveTheCataloguePoints) {
  const auto& [name, mode] = GetParam();
  const std::vector<QueryEventPtr> events = Decode(name);
  ASSERT_FALSE(events.empty());
  std::vector<std::vector<QueryEventPtr>> seconds;
  for (size_t i = 0; i < events.size(); i += kPerSecond) {
    const QueryEventPtr* from = events.data() + i;
    seconds.emplace_back(from, from + std::min(kPerSecond, events.size() - i));
  }
  seconds.emplace_back();  // an idle second: bands at 0 and the counters
  ASSERT_LT(seconds.size(), 89u);

  Road road;
  std::optional<Wire> wire;
  if (mode != Mode::kSamples) wire.emplace(road.Stats(), mode);
  uint64_t accepted = 0, truncated = 0;
  for (size_t k = 0; k < seconds.size(); ++k) {
    const int64_t second = kStart + 1 + static_cast<int64_t>(k);
    road.Second(seconds[k], second);
    SecondPoints want = Model(seconds[k], accepted, truncated);
    SecondPoints got;
    if (wire) {
      // The sender's count point holds the number of the other points.
      const double n = static_cast<double>(want.size());
      want["agents.qb_ruruz_query.metrics_sent.count"] = {'c', n};
      got = wire->Collect(want.size(), second);
    } else {
      auto s = road.Stats().Recv();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Host, 42u);
      EXPECT_EQ(s->Timestamp, static_cast<core::ts::Ts>(second));
      got = PointsOf(*s);
    }
    for (const auto& [point, p] : want) {
      auto it = got.find(point);
      if (it == got.end()) {
        ADD_FAILURE() << name << " second " << k << ": missing " << point;
      } else {
        EXPECT_EQ(it->second, p) << name << " second " << k << ": " << point;
      }
    }
    for (const auto& [point, p] : got) {
      if (!want.count(point)) ADD_FAILURE() << name << " second " << k << ": extra " << point;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, Pipeline,
                         ::testing::Combine(::testing::ValuesIn(qb::test::FixtureCaptures()),
                                            ::testing::Values(Mode::kSamples, Mode::kText, Mode::kBinary)),
                         [](const ::testing::TestParamInfo<Pipeline::ParamType>& p) {
                           const Mode m = std::get<1>(p.param);
                           std::string n = std::get<0>(p.param) + (m == Mode::kSamples ? "_samples"
                                                                   : m == Mode::kText  ? "_text"
                                                                                       : "_binbuf");
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Pipeline);

}  // namespace
}  // namespace qb::dbagent
