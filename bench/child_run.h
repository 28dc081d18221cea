#pragma once
// What the memory benchmarks share: each case runs once in a child process of
// its own, so that one case's peak and heap do not count in the next, and the
// child reads its own resident figures and CPU time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/log.h"

namespace qb::bench {

// StatusKiB reads one "<field>: <n> kB" line of /proc/self/status.
inline long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// RunInChild runs `run` in a child process, which hands the figures it gives
// back through a pipe; false when the child fails.
template <typename Figures, typename Run>
bool RunInChild(Run run, Figures& out) {
  static_assert(std::is_trivially_copyable_v<Figures>, "figures cross the pipe as bytes");
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Figures f = run();
    const bool sent = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    std::_Exit(sent ? 0 : 1);
  }
  close(fds[1]);
  const bool got = pid > 0 && read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  const bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return got && exited;
}

// MeasureInChild runs each of the case's iterations through RunInChild,
// timing it by the child's CPU seconds (`Figures::cpuSeconds`); false, with
// the case marked failed, when a child fails.
template <typename Figures, typename Run>
bool MeasureInChild(benchmark::State& state, Run run, Figures& out) {
  for (auto _ : state) {
    if (!RunInChild(run, out)) {
      state.SkipWithError("the scenario's child process failed");
      return false;
    }
    state.SetIterationTime(out.cpuSeconds);
  }
  return true;
}

// OnceInChild sets up a case that measures one run in a child process: one
// iteration, the time the case reports, in milliseconds.
inline void OnceInChild(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// RunMemoryBenchmarks is the main of a memory benchmark: warnings only, so
// that the figures are not lost among log lines.
inline int RunMemoryBenchmarks(int argc, char** argv) {
  qb::log::SetLevel(qb::log::kWarn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qb::bench
