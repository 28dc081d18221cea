// Peak resident memory of one configuration fetch from the web API client
// against a loopback server whose reply is as long as the client takes, or
// never ends (chunked, or declaring 2^40 bytes).
//
// Each case runs once, in a child process of its own, so that one case's
// peak and heap do not count in the next. Its counters: the body bytes the
// server got out, the child's peak resident set (VmHWM) and its rise above
// the resident set the child had before the fetch; the time is the child's
// CPU time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "child_run.h"
#include "support/http_stub.h"
#include "support/loopback.h"

namespace {

using qb::api_client::kMaxReplyBody;

struct Scenario {
  bool chunked;
  bool endless;
  uint64_t total;  // body bytes the server sends at most
};

// Figures are what a child reports.
struct Figures {
  long startKiB = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;
  uint64_t sent = 0;
  bool ok = false;
};

Figures Run(const Scenario& sc) {
  qb::test::LongConfigReply server(sc.chunked, sc.endless, sc.total);
  qb::test::Listener listener([&server](int fd) { server.Serve(fd); });
  qb::api_client::SetApiBaseURL("http://" + listener.addr());
  auto client = qb::api_client::NewClient("bench-token");
  const long startKiB = qb::bench::StatusKiB("VmRSS");
  const double startCpu = qb::bench::CpuSeconds();
  const bool ok = client->Agents.GetConfig(1, "qb-ruruz-query").ok();
  return {startKiB, qb::bench::StatusKiB("VmHWM"), qb::bench::CpuSeconds() - startCpu, server.sent(), ok};
}

void BM_ReplyMemory(benchmark::State& state, Scenario sc) {
  Figures f;
  if (!qb::bench::MeasureInChild(
          state, [&sc] { return Run(sc); }, f))
    return;
  state.counters["fetched"] = f.ok ? 1 : 0;
  state.counters["sent_MB"] = static_cast<double>(f.sent) / (1 << 20);
  state.counters["peak_rss_MB"] = static_cast<double>(f.peakKiB) / 1024;
  state.counters["rise_MB"] = static_cast<double>(f.peakKiB - f.startKiB) / 1024;
}

// A reply as long as the client takes, decoded (its peak holds the decoding
// too); a chunked reply that never ends; one that declares 2^40 bytes.
BENCHMARK_CAPTURE(BM_ReplyMemory, at_the_bound, Scenario{true, false, kMaxReplyBody})->Apply(qb::bench::OnceInChild);
BENCHMARK_CAPTURE(BM_ReplyMemory, chunked_endless, Scenario{true, true, 4 * kMaxReplyBody})
    ->Apply(qb::bench::OnceInChild);
BENCHMARK_CAPTURE(BM_ReplyMemory, declared_endless, Scenario{false, true, 4 * kMaxReplyBody})
    ->Apply(qb::bench::OnceInChild);

}  // namespace

int main(int argc, char** argv) { return qb::bench::RunMemoryBenchmarks(argc, argv); }
