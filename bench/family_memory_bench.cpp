// Peak resident memory of the metrics loop's query families: events with
// ever new query ids, or from ever new client addresses, fed straight into
// the loop in this process and ticked as the agent would (a tick every
// second's worth of events, the idle-family purge every 60 ticks).
//
// Each case runs once, in a child process of its own, so that one case's
// peak and heap do not count in the next. Its counters: the families alive
// at the peak, the child's peak resident set (VmHWM), its rise above the
// resident set the child started with, and that rise per family; the time
// is the child's CPU time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "checkin/checkin.h"
#include "child_run.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/metrics.h"
#include "dbstatus/dbstatus.h"
#include "proto/query/query_event_testing.h"
#include "runtime/clock.h"

namespace {

using namespace std::chrono_literals;

// What each event brings that is new.
enum class NewKey { kDigest, kCaller };

struct Scenario {
  NewKey key;
  size_t events;
  size_t perSecond;
};

constexpr size_t kTicksPerPurge = 60;

// Figures are what a child reports.
struct Figures {
  long startKiB = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;
};

// Run feeds the scenario's events through one loop, reusing one event
// record.
Figures Run(const Scenario& sc) {
  const long startKiB = qb::bench::StatusKiB("VmRSS");
  const double startCpu = qb::bench::CpuSeconds();

  qb::dbagent::Options opts;
  opts.host_id = 1;
  qb::runtime::FakeClock clock;
  qb::checkin::Registry registry{clock};
  qb::dbstatus::Checkpoint checkpoint{clock};
  qb::dbagent::MetricsConfig cfg;
  cfg.options = &opts;
  cfg.clock = &clock;
  cfg.registry = &registry;
  cfg.checkpoint = &checkpoint;
  qb::dbagent::MetricsLoop loop([](const std::string&) {}, nullptr, cfg);
  qb::core::telemetry::StatsQueue stats(400);

  qb::proto::query::testing::FakeEvent e;
  e.database = "shop";
  e.user = "app";
  e.verb = "select";
  e.origin = "10.0.0.1:40000";
  size_t ticks = 0;
  for (size_t i = 0; i < sc.events; ++i) {
    if (i > 0 && i % sc.perSecond == 0) {
      clock.Advance(1s);
      loop.OnTick(clock.Now(), stats);
      (void)stats.TryRecv();
      if (++ticks % kTicksPerPurge == 0) loop.OnMinute(clock.Now());
    }
    if (sc.key == NewKey::kDigest) {
      e.queryID = 0x9e3779b97f4a7c15ULL * (i + 1);
    } else {
      e.origin = "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                 std::to_string(i & 0xFF) + ":" + std::to_string(40000 + i % 20000);
    }
    e.duration = std::chrono::nanoseconds(150'000 + static_cast<int64_t>(i * 7919 % 3'000'000));
    loop.OnEvent(e);
  }
  clock.Advance(1s);
  loop.OnTick(clock.Now(), stats);
  (void)stats.TryRecv();

  return {startKiB, qb::bench::StatusKiB("VmHWM"), qb::bench::CpuSeconds() - startCpu};
}

void BM_FamilyMemory(benchmark::State& state, Scenario sc) {
  Figures f;
  if (!qb::bench::MeasureInChild(
          state, [&sc] { return Run(sc); }, f))
    return;
  const auto alive = static_cast<double>(std::min(sc.events, sc.perSecond * kTicksPerPurge));
  const double rise = static_cast<double>(f.peakKiB - f.startKiB) * 1024;
  state.counters["families"] = alive;
  state.counters["peak_rss_MB"] = static_cast<double>(f.peakKiB) / 1024;
  state.counters["rise_MB"] = rise / (1 << 20);
  state.counters["bytes_per_family"] = rise / alive;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sc.events));
}

// A million statement shapes within one minute; a steady 4,000 new ones a
// second for a little over a minute, which the purge holds at a minute's
// worth; 400,000 client addresses within one minute.
BENCHMARK_CAPTURE(BM_FamilyMemory, digests, Scenario{NewKey::kDigest, 1'000'000, 20'000})
    ->Apply(qb::bench::OnceInChild);
BENCHMARK_CAPTURE(BM_FamilyMemory, digest_rate, Scenario{NewKey::kDigest, 248'000, 4'000})
    ->Apply(qb::bench::OnceInChild);
BENCHMARK_CAPTURE(BM_FamilyMemory, callers, Scenario{NewKey::kCaller, 400'000, 8'000})->Apply(qb::bench::OnceInChild);

}  // namespace

int main(int argc, char** argv) { return qb::bench::RunMemoryBenchmarks(argc, argv); }
