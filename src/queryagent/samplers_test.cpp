#include "queryagent/samplers.h"

#include <gtest/gtest.h>

#include <thread>

#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "runtime/go.h"
#include "support/log.h"

namespace qb::queryagent {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Sample;
using core::telemetry::StatsQueue;
using dbagent::SampleDigestState;

constexpr int64_t kT0 = 1'700'000'010;
runtime::WallTime At(int64_t s) { return runtime::WallTime(std::chrono::seconds(s)); }

// Point values by name, with the type letter checked.
std::map<std::string, double> Points(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, p] : s.Points) {
    EXPECT_EQ(name, p.Name);
    out[name] = p.Value;
  }
  return out;
}

template <typename T>
void Drained(runtime::Chan<T>& c) {
  for (int i = 0; i < 10'000'000 && c.Len() > 0; ++i) std::this_thread::yield();
  ASSERT_EQ(c.Len(), 0u);
}

Sample Next(StatsQueue& stats) {
  auto r = stats.RecvUntil(runtime::SystemClock().Mono() + 10s);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r.value) : Sample{};
}

// A sampler with input queue running on its own task.
struct Running {
  template <typename F>
  explicit Running(F body) {
    runtime::Go("sampler under test", [this, body] {
      body();
      ended.Close();
    });
  }
  ~Running() { EXPECT_TRUE(ended.WaitUntil(runtime::SystemClock().Mono() + 10s)); }
  runtime::Signal ended;
};

struct FakeEvents final : checkin::ApiClient {
  api_client::Reply CheckIn(uint64_t, std::string_view, const api_client::AgentStatus&) override { return {}; }
  api_client::Reply CreateEvent(api_client::Event& e) override {
    posted.push_back(e);
    api_client::Reply r;
    if (fail) r.Err = runtime::Error("stub refused");
    return r;
  }
  std::vector<api_client::Event> posted;
  bool fail = false;
};

struct RaisingLevel final : core::digest::DigestLevel {
  bool Increase() override {
    ++raised;
    return true;
  }
  void Reset() override {}
  int raised = 0;
};

struct TrackerTest : ::testing::Test {
  void Start() {
    run = std::make_unique<Running>([this] { TrackSamplesDigests(api, outcomes, ticks, stats, cfg); });
  }
  void TearDown() override {
    outcomes.Close();
    run.reset();
  }
  void Send(std::initializer_list<uint8_t> vs) {
    for (uint8_t v : vs) outcomes.Send(static_cast<SampleDigestState>(v));
    Drained(outcomes);
  }
  std::map<std::string, double> Tick(int64_t second) {
    ticks.Send(At(second));
    return Points(Next(stats));
  }
  runtime::FakeClock clock{At(kT0)};
  TrackerConfig cfg = [this] {
    TrackerConfig c;
    c.hostId = 42;
    c.clock = &clock;
    return c;
  }();
  FakeEvents api;
  dbagent::StateQueue outcomes{1024};
  core::polytick::TickChan ticks{1};
  StatsQueue stats{16};
  std::unique_ptr<Running> run;
};

TEST_F(TrackerTest, CountsOutcomesAndKeepsThem) {
  qb::test::LogLines logs;
  Start();
  Send({0, 0, 6, 7, 9});
  std::map<std::string, double> want = {
      {"agents.qb_ruruz_query.samples_sent.tput", 2},        {"agents.qb_ruruz_query.samples_failedsend.tput", 0},
      {"agents.qb_ruruz_query.samples_audit.tput", 0},       {"agents.qb_ruruz_query.samples_important.tput", 0},
      {"agents.qb_ruruz_query.samples_ratelimited.tput", 0}, {"agents.qb_ruruz_query.samples_dropped.tput", 0},
      {"agents.qb_ruruz_query.digests_sent.tput", 1},        {"agents.qb_ruruz_query.digests_discarded.tput", 1},
      {"agents.qb_ruruz_query.digests.avg_tput", 0}};
  ticks.Send(At(kT0 + 1));
  Sample s = Next(stats);
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, kT0 + 1);
  EXPECT_EQ(s.Points.at("agents.qb_ruruz_query.samples_sent.tput").Type, 'd');
  EXPECT_EQ(s.Points.at("agents.qb_ruruz_query.digests.avg_tput").Type, 'g');
  EXPECT_EQ(Points(s), want);
  EXPECT_EQ(Tick(kT0 + 2), want);  // cumulative: an empty tick repeats them
  EXPECT_NE(logs.Text().find("Unknown Sample status sent to TrackSamplesDigests 9"), std::string::npos) << logs.Text();
}

// Feeds `perSecond` new digests a second for `seconds` seconds from kT0, one
// tick after each second; gives the points of every tick.
std::vector<std::map<std::string, double>> Feed(TrackerTest& t, int perSecond, int seconds) {
  std::vector<std::map<std::string, double>> out;
  for (int i = 0; i < seconds; ++i) {
    t.clock.SetWall(At(kT0 + i));
    for (int k = 0; k < perSecond; ++k) t.outcomes.Send(SampleDigestState::kDigestSent);
    Drained(t.outcomes);
    out.push_back(t.Tick(kT0 + i));
  }
  return out;
}

TEST(DigestLevelTest, ChosenByQueryTableName) {
  EXPECT_EQ(ChooseDigestLevel("qb_ruruz_query"), nullptr);
  EXPECT_EQ(ChooseDigestLevel(""), nullptr);
  EXPECT_EQ(ChooseDigestLevel("qb_mongo_query"), &proto::mongo::digestlevel::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_mysql_query"), &proto::mysql::digestlevel::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_pgsql_query"), &proto::pgsql::digestlevel::DefaultLevel());
  EXPECT_EQ(ChooseDigestLevel("qb_redis_query"), &proto::redis::digestlevel::DefaultLevel());
}

TEST_F(TrackerTest, HighRateReportedButNothingRaisedWithoutALevel) {
  Start();
  auto ticksSeen = Feed(*this, 20, 5 * 90 + 3);
  const std::string avg = "agents.qb_ruruz_query.digests.avg_tput", high = "agents.qb_ruruz_query.digests.high_rate";
  // kT0 is a bucket boundary: bucket k holds seconds [90k, 90k + 90).
  EXPECT_EQ(ticksSeen[89].at(avg), 0);  // no bucket closed yet
  for (size_t b = 1; b <= 3; ++b) {
    EXPECT_EQ(ticksSeen[90 * b].at(avg), 9) << b;  // over the threshold, not yet high: threshold − 1
    EXPECT_EQ(ticksSeen[90 * b].count(high), 0u) << b;
  }
  for (size_t i = 90 * 4; i < ticksSeen.size(); ++i) {
    EXPECT_EQ(ticksSeen[i].at(avg), 20) << i;
    EXPECT_EQ(ticksSeen[i].at(high), 1) << i;
  }
  EXPECT_TRUE(api.posted.empty());
}

TEST_F(TrackerTest, SteadyLowRateIsTheBucketAverage) {
  Start();
  auto ticksSeen = Feed(*this, 5, 91);
  EXPECT_EQ(ticksSeen[89].at("agents.qb_ruruz_query.digests.avg_tput"), 0);
  EXPECT_EQ(ticksSeen[90].at("agents.qb_ruruz_query.digests.avg_tput"), 5);
}

TEST_F(TrackerTest, HighRateRaisesTheLevelAndPostsAnEvent) {
  qb::test::LogLines logs;
  RaisingLevel level;
  cfg.queryTableName = "qb_mysql_query";
  cfg.level = &level;
  api.fail = true;
  Start();
  auto ticksSeen = Feed(*this, 20, 4 * 90 + 2);
  const auto& raisedAt = ticksSeen[4 * 90];
  EXPECT_EQ(raisedAt.at("agents.qb_mysql_query.digests.high_rate"), 1);
  EXPECT_EQ(level.raised, 1);
  ASSERT_EQ(api.posted.size(), 1u);
  const api_client::Event& ev = api.posted[0];
  EXPECT_EQ(ev.Type, "High Distinct Query Rate");
  EXPECT_EQ(ev.Level, "warn");
  EXPECT_EQ(ev.Host, 42u);
  EXPECT_EQ(ev.Start, kT0 + 4 * 90);
  EXPECT_EQ(ev.Metric, "agents.qb_mysql_query.digests.avg_tput");
  EXPECT_EQ(ev.UUID.size(), 32u);
  const std::string message =
      "High distinct query rate detected at ~20.0 new queries / sec. The digest level has been increased in the "
      "agent to limit the number of distinct queries. Please contact Quillbarrow for support.";
  EXPECT_EQ(ev.Message, message);
  // Renewed: the new detector has closed no bucket yet.
  EXPECT_EQ(ticksSeen.back().at("agents.qb_mysql_query.digests.avg_tput"), 0);
  EXPECT_EQ(ticksSeen.back().count("agents.qb_mysql_query.digests.high_rate"), 0u);
  std::string lines = logs.Text();
  EXPECT_NE(lines.find("Failed to send high distinct query rate event: stub refused"), std::string::npos) << lines;
  EXPECT_NE(lines.find(message), std::string::npos) << lines;
}

TEST_F(TrackerTest, DryRunSendsNothing) {
  cfg.dryRun = true;
  Start();
  Send({0, 6});
  ticks.Send(At(kT0 + 1));
  ticks.Send(At(kT0 + 2));  // taken only once the first tick was handled
  Send({});
  ticks.Close();
  run.reset();
  EXPECT_EQ(stats.Len(), 0u);
}

TEST(SampleSnifferEvents, CountsAndTracked) {
  struct Case {
    std::vector<uint8_t> events;
    std::map<std::string, double> want;  // the points that are not 0
  };
  const std::string p = "agents.qb_ruruz_query.connections";
  std::vector<Case> cases = {
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 6},
       {{p + ".open.syn.tput", 10}, {p + ".close.fin.tput", 4}, {p + ".close.lru.tput", 1}, {p + ".tracked.count", 5}}},
      {{0, 10, 255}, {}},
      {{1, 1, 9}, {{p + ".open.syn.tput", 2}, {p + ".encrypted.tput", 1}, {p + ".tracked.count", 2}}},
      {{4, 4, 4}, {{p + ".close.fin.tput", 3}}},  // after a restart: never below 0
      {{2, 3, 5, 7, 8},
       {{p + ".open.nosyn.tput", 1},
        {p + ".open.hint.tput", 1},
        {p + ".close.rst.tput", 1},
        {p + ".close.hint.tput", 1},
        {p + ".close.decoder.tput", 1}}},
  };
  for (const Case& c : cases) {
    runtime::Chan<proto::tcp::sniffer::ConnectionState> events(64);
    core::polytick::TickChan ticks(1);
    StatsQueue stats(4);
    SamplerConfig cfg;
    cfg.hostId = 42;
    Running run([&] { SampleSnifferEvents(events, ticks, stats, cfg); });
    for (uint8_t e : c.events) events.Send(static_cast<proto::tcp::sniffer::ConnectionState>(e));
    Drained(events);
    ticks.Send(At(kT0));
    Sample s = Next(stats);
    std::map<std::string, double> nonzero;
    for (const auto& [name, v] : Points(s)) {
      if (v != 0) nonzero[name] = v;
    }
    EXPECT_EQ(s.Points.size(), 10u);
    EXPECT_EQ(s.Points.at(p + ".tracked.count").Type, 'g');
    EXPECT_EQ(nonzero, c.want);
    events.Close();
  }
}

struct FakeSniffer final : PacketStatsSource {
  runtime::Result<proto::pcap::stat::Stat> GetPacketStats() override {
    if (answers.empty()) return runtime::Error::Eof();
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<runtime::Result<proto::pcap::stat::Stat>> answers;
};

TEST(SamplePacketStats, DeviceCountersAndHostVolume) {
  qb::test::LogLines logs;
  runtime::FakeClock clock;
  dbstatus::Checkpoint checkpoint(clock);
  proto::pcap::stat::Stat st;
  st.DecodeErr = {{"short", 3}};
  st.Received = 10;
  st.Captured = 9;
  st.Dropped = 1;
  st.ConnTracked = 4;
  FakeSniffer sniffer;
  sniffer.answers = {st, runtime::Error("pcap went away"), st};
  PacketStatsConfig cfg;
  cfg.hostId = 42;
  cfg.sendGlobalStats = true;
  cfg.statsMultiplier = 8;
  cfg.checkpoint = &checkpoint;
  // Only the IPv4 bytes are of sub-sampled connections.
  cfg.globalStats = [] { return proto::tcp::sniffer::GlobalStats{.ipv4 = {1000, 300}, .ipv6 = {50, 20}}; };
  checkpoint.SetCheckPoint();
  clock.Advance(10s);

  core::polytick::TickChan ticks(8);
  for (int i = 0; i < 4; ++i) ticks.Send(At(kT0 + i));
  StatsQueue stats(8);
  SamplePacketStats("eth0", sniffer, ticks, stats, cfg);  // the fourth tick finds the capture ended
  ASSERT_EQ(stats.Len(), 2u);
  const std::string p = "agents.all.libpcap.eth0";
  std::map<std::string, double> want = {{p + ".packets_received.tput", 10},    {p + ".packets_captured.tput", 9},
                                        {p + ".packets_dropped.tput", 1},      {p + ".packets_ifdropped.tput", 0},
                                        {p + ".packets_decerr_short.tput", 3}, {p + ".connections_tracked.count", 4},
                                        {"host.status.bytes_received", 8050},  {"host.status.bytes_sent", 2420}};
  Sample first = Next(stats);
  EXPECT_EQ(first.Timestamp, kT0);
  EXPECT_EQ(Points(first), want);
  EXPECT_EQ(first.Points.at(p + ".connections_tracked.count").Type, 'g');
  EXPECT_EQ(first.Points.at("host.status.bytes_received").Type, 'd');
  EXPECT_EQ(Next(stats).Timestamp, kT0 + 2);  // the failed tick made no Sample
  EXPECT_NE(logs.Text().find("PacketStats: pcap went away"), std::string::npos) << logs.Text();

  // Metrics stopped 15 s ago, or another device: no host volume.
  clock.Advance(5s);
  for (bool global : {true, false}) {
    cfg.sendGlobalStats = global;
    if (!global) checkpoint.SetCheckPoint();
    sniffer.answers = {st};
    core::polytick::TickChan one(1);
    one.Send(At(kT0));
    one.Close();
    SamplePacketStats("\\Device\\NPF_{ABC}", sniffer, one, stats, cfg);
    std::map<std::string, double> got = Points(Next(stats));
    EXPECT_EQ(got.count("host.status.bytes_received"), 0u) << global;
    EXPECT_EQ(got.count("agents.all.libpcap.device_npf_abc_.packets_received.tput"), 1u) << global;
  }
}

TEST(SamplePacketStats, MessagesLostToTheStreamLengthLimitAreCountedOnceTheyHappen) {
  StatsQueue stats(8);
  PacketStatsConfig cfg;
  const std::string point = "agents.all.libpcap.eth0.stream_length_limit_losses.tput";
  for (uint32_t losses : {0u, 5u}) {
    proto::pcap::stat::Stat st;
    st.StreamLimitLosses = losses;
    FakeSniffer sniffer;
    sniffer.answers = {st};
    core::polytick::TickChan one(1);
    one.Send(At(kT0));
    one.Close();
    SamplePacketStats("eth0", sniffer, one, stats, cfg);
    Sample got = Next(stats);
    if (losses == 0) {
      EXPECT_EQ(Points(got).count(point), 0u);
    } else {
      EXPECT_EQ(Points(got).at(point), 5);
      EXPECT_EQ(got.Points.at(point).Type, 'd');
    }
  }
}

TEST(SampleLoginFailureEvents, PerTickCountsAndEnds) {
  LoginEventQueue events(kLoginEventsCapacity);
  core::polytick::TickChan ticks(1);
  StatsQueue stats(4);
  runtime::Signal end;
  SamplerConfig cfg;
  {
    Running run([&] { SampleLoginFailureEvents(ticks, stats, cfg, &end, events); });
    for (uint8_t k : std::initializer_list<uint8_t>{0, 1, 2, 7}) events.Send(k);
    Drained(events);
    ticks.Send(At(kT0));
    EXPECT_EQ(Points(Next(stats)),
              (std::map<std::string, double>{
                  {"host.auth.blocked.tput", 1}, {"host.auth.failure.tput", 1}, {"host.auth.other.tput", 2}}));
    ticks.Send(At(kT0 + 1));
    EXPECT_EQ(Points(Next(stats)),
              (std::map<std::string, double>{
                  {"host.auth.blocked.tput", 0}, {"host.auth.failure.tput", 0}, {"host.auth.other.tput", 0}}));
    events.Close();
  }
  EXPECT_TRUE(end.IsClosed());

  LoginEventQueue open(kLoginEventsCapacity);
  core::polytick::TickChan closing(1);
  runtime::Signal stays;
  closing.Close();
  SampleLoginFailureEvents(closing, stats, cfg, &stays, open);
  EXPECT_FALSE(stays.IsClosed());
}

TEST(SampleSynResponseEvents, CountAndTotalMicroseconds) {
  runtime::Chan<runtime::Duration> lat(8);
  core::polytick::TickChan ticks(1);
  StatsQueue stats(4);
  SamplerConfig cfg;
  Running run([&] { SampleSynResponseEvents(lat, ticks, stats, cfg); });
  lat.Send(0ns);
  lat.Send(2500ns);
  Drained(lat);
  ticks.Send(At(kT0));
  EXPECT_EQ(Points(Next(stats)),
            (std::map<std::string, double>{{"host.connections.tput", 2}, {"host.connections.time_us", 3.5}}));
  lat.Close();
}

}  // namespace
}  // namespace qb::queryagent
