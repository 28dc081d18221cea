// Peak resident memory of the metrics loop's query families: events with
// ever new query ids, or from ever new client addresses, fed straight into
// the loop in this process and ticked as the agent would (a tick every
// second's worth of events, the idle-family purge every 60 ticks).
//
//   family_memory_bench [scenario [events [events per second]]]
//
// Without arguments every scenario runs with its own figures. Each runs in a
// child process of its own, so that one scenario's peak and heap do not
// count in the next; the child reports its peak resident set (VmHWM) above
// the resident set it started with, and that rise per family alive at the
// peak.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "checkin/checkin.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/metrics.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "proto/query/query_event_testing.h"
#include "runtime/clock.h"

namespace {

using namespace std::chrono_literals;

// What each event brings that is new.
enum class NewKey { kDigest, kCaller };

struct Scenario {
  const char* name;
  NewKey key;
  size_t events;
  size_t perSecond;
};

// The figures reported: a million statement shapes within one minute; a
// steady 4,000 new ones a second, which the purge holds at a minute's worth;
// 400,000 client addresses within one minute.
constexpr Scenario kScenarios[] = {
    {"digests", NewKey::kDigest, 1'000'000, 20'000},
    {"digest-rate", NewKey::kDigest, 720'000, 4'000},
    {"callers", NewKey::kCaller, 400'000, 8'000},
};

constexpr size_t kTicksPerPurge = 60;

// StatusKiB reads one "<field>: <n> kB" line of /proc/self/status.
long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Run feeds the scenario's events through one loop, reusing one event
// record, and prints its line.
void Run(const Scenario& sc) {
  const long startKiB = StatusKiB("VmRSS");
  const double startCpu = CpuSeconds();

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

  const long peakKiB = StatusKiB("VmHWM");
  const size_t alive = std::min(sc.events, sc.perSecond * kTicksPerPurge);
  const double rise = static_cast<double>(peakKiB - startKiB) * 1024;
  std::printf(
      "%-12s %9zu events %7zu/s %9zu families  peak RSS %8.1f MB  rise %8.1f MB  %6.0f B/family  %5.0f ns/event\n",
      sc.name, sc.events, sc.perSecond, alive, static_cast<double>(peakKiB) / 1024, rise / (1 << 20),
      rise / static_cast<double>(alive), (CpuSeconds() - startCpu) * 1e9 / static_cast<double>(sc.events));
  std::fflush(stdout);
}

bool RunInChild(const Scenario& sc) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return false;
  }
  if (pid == 0) {
    Run(sc);
    std::_Exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  qb::log::SetLevel(qb::log::kWarn);
  if (argc > 1) {
    const Scenario* found = nullptr;
    for (const Scenario& sc : kScenarios) {
      if (std::strcmp(sc.name, argv[1]) == 0) found = &sc;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "usage: %s [digests|digest-rate|callers [events [events per second]]]\n", argv[0]);
      return 2;
    }
    Scenario sc = *found;
    if (argc > 2) sc.events = std::strtoul(argv[2], nullptr, 10);
    if (argc > 3) sc.perSecond = std::max<size_t>(1, std::strtoul(argv[3], nullptr, 10));
    return RunInChild(sc) ? 0 : 1;
  }
  bool ok = true;
  for (const Scenario& sc : kScenarios) ok = RunInChild(sc) && ok;
  return ok ? 0 : 1;
}
