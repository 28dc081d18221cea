// Every metric point of every second goes through one of the two encoders, and
// each Sample through the sender's packing, so their cost per point bounds how
// many families a second can carry.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/aggregator/client.h"
#include "core/telemetry/telemetry.h"

namespace {

using qb::core::aggregator::encodeObservation;
using qb::core::aggregator::encodeObservationsBinbuf;
using qb::core::aggregator::kMaxDatagram;
using qb::core::telemetry::Observation;

// Points shaped like a query family's: "host.queries.q.<16 hex>.<suffix>".
std::vector<Observation> FamilyPoints(size_t n) {
  const char* suffixes[] = {"tput", "time_us", "p99_latency_us", "errors.tput", "affected_rows.tput"};
  std::vector<Observation> out;
  for (size_t i = 0; i < n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016zx", static_cast<size_t>(i * 0x9E3779B97F4A7C15ull));
    out.push_back(Observation{42, std::string("host.queries.q.") + id + "." + suffixes[i % 5],
                              static_cast<double>(i * 37 % 100000) / 8, 'c', 1'700'000'000, 0});
  }
  return out;
}

void BM_EncodeObservationText(benchmark::State& state) {
  const std::vector<Observation> obs = FamilyPoints(1000);
  std::string buf;
  buf.reserve(2 * kMaxDatagram);
  size_t i = 0;
  for (auto _ : state) {
    const Observation& o = obs[i++ % obs.size()];
    buf.clear();
    encodeObservation(o.Host, o.Name, o.Value, o.Type, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeObservationText);

// Packing a whole Sample of n points into binbuf packets; items are points.
void BM_EncodeSampleBinbuf(benchmark::State& state) {
  const std::vector<Observation> obs = FamilyPoints(static_cast<size_t>(state.range(0)));
  std::array<uint8_t, kMaxDatagram> buf{};
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      const auto p = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(p.count);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeSampleBinbuf)->Arg(13)->Arg(1000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
