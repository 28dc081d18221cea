// Query events per second through the per-second metrics loop, alone and
// behind the event fan-out, for few and for many query families.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "dbagent/metrics.h"
#include "dbstatus/dbstatus.h"
#include "proto/query/query_event_testing.h"
#include "queryagent/fanout.h"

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
    auto input = std::make_shared<qb::queryagent::EventChan>(1024);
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

}  // namespace

BENCHMARK_MAIN();
