// Query ids are taken once per query event and metric names are scrubbed per
// point, so both sit on hot paths.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ident/ident.h"
#include "core/telemetry/telemetry.h"

namespace {

void BM_IDFromString(benchmark::State& state) {
  std::string digest(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(qb::core::ident::IDFromString(digest));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IDFromString)->Arg(32)->Arg(200)->Arg(4096);

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  const std::string text = "Keyspace-Name.With Spaces_and_UNDERSCORES_1234";
  for (auto _ : state) benchmark::DoNotOptimize(qb::core::telemetry::ScrubMetricNameComponent(text));
}
BENCHMARK(BM_ScrubMetricNameComponent);

}  // namespace

BENCHMARK_MAIN();
