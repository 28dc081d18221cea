// Query events per second through the per-second metrics loop, alone and
// behind the event fan-out, for few and for many query families, and over
// the events of the benchmark capture.
//
// With QB_METRICS_POINTS=<file> the program first writes every metric point
// that the loop makes of the capture's events and of the synthetic events
// into that file (values as exact hexadecimal floats), so that two builds can
// be compared point for point.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "dbagent/metrics.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "proto/query/event_queue.h"
#include "proto/query/query_event_testing.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/fanout.h"
#include "stress_capture.h"

namespace {

using namespace std::chrono_literals;
using qb::proto::query::QueryEventPtr;
using qb::proto::query::testing::FakeEvent;

// Events spread over `families` query ids, a few keyspaces, users and
// callers, with realistic latencies; every tenth carries a comment tag.
std::vector<QueryEventPtr> Events(size_t families, size_t n) {
  std::vector<QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<FakeEvent>();
    e->action = i % 3 == 0 ? "execute" : "query";
    e->queryID = 0x9e3779b97f4a7c15ULL * (i % families);
    e->database = "shop_" + std::to_string(i % 4);
    e->user = "app" + std::to_string(i % 8);
    e->origin = "10.0." + std::to_string(i % 16) + ".7:40" + std::to_string(i % 100);
    e->verb = i % 5 == 0 ? "insert" : "select";
    e->duration = std::chrono::nanoseconds(150'000 + static_cast<int64_t>(i * 7919 % 3'000'000));
    e->affectedRows = i % 7;
    if (i % 10 == 0) e->tags = {{"route", "r" + std::to_string(i % 20)}};
    out.push_back(std::move(e));
  }
  return out;
}

struct Env {
  qb::dbagent::Options opts;
  qb::runtime::FakeClock clock;
  qb::checkin::Registry registry{clock};
  qb::dbstatus::Checkpoint checkpoint{clock};
  qb::dbagent::MetricsConfig cfg;
  Env() {
    opts.host_id = 1;
    cfg.options = &opts;
    cfg.clock = &clock;
    cfg.registry = &registry;
    cfg.checkpoint = &checkpoint;
  }
};

// The loop's own cost: events handed to it directly, one tick per 10,000.
void BM_MetricsLoop(benchmark::State& state) {
  const size_t families = static_cast<size_t>(state.range(0));
  const std::vector<QueryEventPtr> events = Events(families, 100'000);
  Env env;
  qb::dbagent::MetricsLoop loop([](const std::string&) {}, nullptr, env.cfg);
  qb::core::telemetry::StatsQueue stats(400);
  size_t i = 0;
  for (auto _ : state) {
    loop.OnEvent(*events[i % events.size()]);
    if (++i % 10'000 == 0) {
      env.clock.Advance(1s);
      loop.OnTick(env.clock.Now(), stats);
      benchmark::DoNotOptimize(stats.TryRecv());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_MetricsLoop)->Arg(10)->Arg(1000)->Arg(20000);

// The pipeline: a producer, the fan-out (one waiting and one dropping output,
// capacity 1024) and the metrics loop on its own task, until all events of a
// round have passed.
void BM_FanOutAndMetrics(benchmark::State& state) {
  const size_t families = static_cast<size_t>(state.range(0));
  const std::vector<QueryEventPtr> events = Events(families, 200'000);
  int64_t total = 0;
  for (auto _ : state) {
    Env env;
    auto input = std::make_shared<qb::proto::query::EventQueue>(1024);
    auto outs = qb::queryagent::FanOut(input, 1024, 1, 1);
    qb::core::telemetry::StatsQueue stats(400);
    qb::core::polytick::TickChan tick(1), minute(1);
    std::thread loop([&] {
      qb::dbagent::SampleMetrics(
          *outs[0], stats, tick, minute, [](const std::string&) {}, nullptr, env.cfg);
    });
    for (const QueryEventPtr& e : events) input->Send(e);
    input->Close();
    loop.join();
    total += static_cast<int64_t>(events.size());
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_FanOutAndMetrics)->Arg(10)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// CaptureEvents: the decoded events of the benchmark capture (the one the
// pipeline benchmark uses, made on first use), in the decoder's order; empty
// when it cannot be made.
const std::vector<QueryEventPtr>& CaptureEvents() {
  static const std::vector<QueryEventPtr> events = [] {
    std::vector<QueryEventPtr> got;
    const std::string& path = qb::bench::StressCapture();
    if (path.empty()) return got;
    qb::proto::ruruz::clearPrepStmts();
    qb::proto::query::EventQueue queue(qb::proto::query::kQueryEventsCapacity);
    std::thread drain([&] {
      while (auto e = queue.Recv()) got.push_back(*e);
    });
    auto s = qb::proto::tcp::sniffer::NewTcpDumpSniffer(path, "127.0.0.1:9042", {},
                                                        qb::proto::ruruz::connectionHandlerFactory(&queue));
    if (s.ok()) (*s)->Run(100000);
    queue.Close();
    drain.join();
    return got;
  }();
  return events;
}

using SampleSink = std::function<void(const qb::core::telemetry::Sample&)>;

// Replay drives a fresh loop over `events` as the agent would: a tick at
// every new second of the events' time stamps (or every `perTick` events
// when those have none), a minute purge every 60 ticks, a last tick at the
// end. Each Sample goes to `sink`.
void Replay(const std::vector<QueryEventPtr>& events, size_t perTick, const SampleSink& sink) {
  Env env;
  if (!events.empty() && perTick == 0) env.clock.SetWall(events.front()->Timestamp());
  qb::dbagent::MetricsLoop loop([](const std::string&) {}, nullptr, env.cfg);
  qb::core::telemetry::StatsQueue stats(400);
  int ticks = 0;
  auto tick = [&] {
    loop.OnTick(env.clock.Now(), stats);
    if (auto s = stats.TryRecv(); s.ok()) sink(*s.value);
    if (++ticks % 60 == 0) loop.OnMinute(env.clock.Now());
  };
  auto second = [](qb::runtime::WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); };
  for (size_t i = 0; i < events.size(); ++i) {
    const qb::proto::query::QueryEvent& e = *events[i];
    if (perTick == 0) {
      if (second(e.Timestamp()) > second(env.clock.Now())) {
        env.clock.SetWall(second(e.Timestamp()));
        tick();
      }
    } else if (i > 0 && i % perTick == 0) {
      env.clock.Advance(1s);
      tick();
    }
    loop.OnEvent(e);
  }
  env.clock.Advance(1s);
  tick();
}

// The loop over the capture's events, ticked by their time stamps.
void BM_MetricsLoopCapture(benchmark::State& state) {
  const std::vector<QueryEventPtr>& events = CaptureEvents();
  if (events.empty()) {
    state.SkipWithError("no benchmark capture (make-captures needs root)");
    return;
  }
  size_t points = 0;
  for (auto _ : state) {
    Replay(events, 0, [&](const qb::core::telemetry::Sample& s) { points += s.Points.size(); });
  }
  benchmark::DoNotOptimize(points);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_MetricsLoopCapture)->Unit(benchmark::kMillisecond);

// WritePoints writes every point of the capture's and the synthetic events'
// Samples to `path`, one line each.
bool WritePoints(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  auto sink = [f](const qb::core::telemetry::Sample& s) {
    for (const auto& [name, p] : s.Points) {
      std::fprintf(f, "%lld %s %c %a\n", static_cast<long long>(s.Timestamp), name.c_str(), p.Type, p.Value);
    }
  };
  std::fprintf(f, "# capture: %zu events\n", CaptureEvents().size());
  Replay(CaptureEvents(), 0, sink);
  for (size_t families : {size_t{10}, size_t{1000}, size_t{20000}}) {
    std::fprintf(f, "# synthetic: %zu families\n", families);
    Replay(Events(families, 100'000), 10'000, sink);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  qb::log::SetLevel(qb::log::kWarn);
  if (const char* path = std::getenv("QB_METRICS_POINTS")) {
    if (!WritePoints(path)) {
      std::perror(path);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
