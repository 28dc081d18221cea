// Decoder throughput over real client traffic held in memory: every
// connection of the fixture captures, repeated to a large capture, fed to
// fresh connection handlers segment by segment as the capture layer hands
// them over. Reports frames and events per second.

#include <benchmark/benchmark.h>

#include <atomic>

#include "proto/ruruz/fixture_sessions.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace {

using namespace qb::proto::ruruz;           // NOLINT
using namespace qb::proto::ruruz::testing;  // NOLINT

// Frames counts the frames of one direction's bytes by their headers.
size_t Frames(const std::string& bytes) {
  size_t n = 0, at = 0;
  while (at + 9 <= bytes.size()) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    uint32_t len = (u(5) << 24) | (u(6) << 16) | (u(7) << 8) | u(8);
    at += 9 + len;
    if (at <= bytes.size()) ++n;
  }
  return n;
}

struct Capture {
  std::vector<Session> sessions;
  size_t frames = 0;
};

const Capture& LargeCapture() {
  static const Capture c = [] {
    Capture out;
    std::vector<Session> base = FixtureSessions();
    for (int copy = 0; copy < 20; ++copy) out.sessions.insert(out.sessions.end(), base.begin(), base.end());
    for (const Session& s : out.sessions) {
      std::string req, rsp;
      for (const Chunk& ch : s) (ch.request ? req : rsp) += ch.bytes;
      out.frames += Frames(req) + Frames(rsp);
    }
    return out;
  }();
  return c;
}

void BM_DecodeCapture(benchmark::State& state) {
  const Capture& cap = LargeCapture();
  if (cap.sessions.empty()) {
    state.SkipWithError("no fixture captures (set QB_SOURCE_DIR)");
    return;
  }
  EventQueue q(kQueryEventsCapacity);
  std::atomic<int64_t> events{0};
  qb::runtime::Signal drained;
  qb::runtime::Go("bench-drain", [&] {
    while (q.Recv()) events.fetch_add(1, std::memory_order_relaxed);
    drained.Close();
  });
  // Segments of at most 1448 bytes, as on an Ethernet link.
  constexpr size_t kSegment = 1448;
  int64_t t = 0;
  for (auto _ : state) {
    for (const Session& s : cap.sessions) {
      CassaConnectionState h(&q);
      Stream req, rsp("10.0.0.1:9042");
      for (const Chunk& ch : s) {
        Stream& st = ch.request ? req : rsp;
        for (size_t off = 0; off < ch.bytes.size(); off += kSegment) {
          st.Add(std::string_view(ch.bytes).substr(off, kSegment), At(std::chrono::microseconds(t += 50)));
        }
        auto r = st.Reader();
        auto answer = ch.request ? h.OnRequest(At(), &r) : h.OnResponse(At(), &r);
        if (answer == qb::proto::tcp::sniffer::DecoderResponse::kConsumed) st = Stream();
      }
      h.OnResponse(At(), nullptr);
    }
  }
  q.Close();
  drained.Wait();
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(cap.frames) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(cap.frames);
}
BENCHMARK(BM_DecodeCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
