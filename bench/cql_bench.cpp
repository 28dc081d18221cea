// Decoder throughput over real client traffic held in memory: every
// connection of the fixture captures, repeated to a large capture, fed to
// fresh connection handlers segment by segment as the capture layer hands
// them over. Reports frames and events per second.

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#ifdef QB_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "proto/query/event_queue.h"
#include "proto/ruruz/fixture_sessions.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace {

using namespace qb::proto::ruruz;           // NOLINT(google-build-using-namespace): a benchmark of this namespace alone
using namespace qb::proto::ruruz::testing;  // NOLINT(google-build-using-namespace): a benchmark of this namespace alone
using qb::proto::query::EventQueue;
using qb::proto::query::kQueryEventsCapacity;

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
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(cap.frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(cap.frames);
}
BENCHMARK(BM_DecodeCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

// PeakResidentBytes is the process's resident high-water mark; Reset starts
// it over from the present size, once the allocator gave back the free room
// it keeps: a peak then counts the room a decoder takes, also the room its
// benchmark's setup freed before.
int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeakResident() {
#ifdef QB_HAVE_TCMALLOC
  MallocExtension::instance()->ReleaseFreeMemory();
#endif
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One QUERY whose LZ4 body of about 1 MiB honestly expands to 256 MiB, the
// most a frame may: the peak resident growth while it is decoded into its
// event, against the decompressed size. Case 0 keeps texts as long as the
// agent's default samples (16 KiB), case 1 whole texts (a query log).
void BM_DecompressedFrameMemory(benchmark::State& state) {
  const std::string head = "SELECT v FROM t WHERE k = '";
  const std::string text = head + std::string(size_t{256 << 20} - head.size() - 64, 'a') + "'";
  const std::string frame = Request(1, kOpQuery, Lz4Body(QueryBody(text)), kFlagCompressed);
  DecoderSettings settings;
  settings.sampleTextLimit = state.range(0) == 0 ? 16384 : -1;
  SetDecoderSettings(settings);
  double growth = 0;
  for (auto _ : state) {
    EventQueue q(kQueryEventsCapacity);
    CassaConnectionState h(&q);
    ResetPeakResident();
    const int64_t before = PeakResidentBytes();
    {
      Stream req, rsp("10.0.0.1:9042");
      req.Add(frame, At());
      auto r = req.Reader();
      h.OnRequest(At(), &r);
      rsp.Add(Response(1, kOpResult, VoidBody()), At(std::chrono::milliseconds(1)));
      auto s = rsp.Reader();
      h.OnResponse(At(), &s);
    }
    auto ev = q.TryRecv();
    if (!ev.ok() || (*ev.value)->TextLength() != text.size()) {
      state.SkipWithError("the frame gave no event of the whole text");
      return;
    }
    growth = static_cast<double>(PeakResidentBytes() - before);
  }
  SetDecoderSettings(DecoderSettings{});
  state.counters["compressed_MiB"] = static_cast<double>(frame.size()) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth / (1 << 20);
  state.counters["per_decompressed"] = growth / static_cast<double>(text.size());
}
BENCHMARK(BM_DecompressedFrameMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// RowsPage is a Rows result of `rows` rows whose body is about `bytes` long.
std::string RowsPage(int32_t rows, size_t bytes) {
  std::string result = RowsGlobal("ks1", rows);
  const std::string row = LongStr("a row of the page, as a text column holds it");
  while (result.size() + row.size() <= bytes) result += row;
  return result;
}

std::string SnappyBody(std::string_view plain) {
  std::string out;
  snappy::Compress(plain.data(), plain.size(), &out);
  return out;
}

// AnswerLargeRows times the handling of one compressed page of rows that
// answers a QUERY (compressed the same way) and checks its event's row count.
// CPU time and the peak resident growth per response.
void AnswerLargeRows(benchmark::State& state, const std::string& response, const std::string& query, int32_t rows) {
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EventQueue q(kQueryEventsCapacity);
    CassaConnectionState h(&q);
    Stream req, rsp("10.0.0.1:9042");
    req.Add(query, At());
    rsp.Add(response, At(std::chrono::milliseconds(1)));
    auto r = req.Reader();
    h.OnRequest(At(), &r);
    ResetPeakResident();
    const int64_t before = PeakResidentBytes();
    state.ResumeTiming();
    auto s = rsp.Reader();
    h.OnResponse(At(), &s);
    state.PauseTiming();
    growth = std::max(growth, static_cast<double>(PeakResidentBytes() - before));
    auto ev = q.TryRecv();
    if (!ev.ok() || (*ev.value)->AffectedRows() != static_cast<uint64_t>(rows)) {
      state.SkipWithError("the response gave no event with its row count");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["compressed_MiB"] = static_cast<double>(response.size()) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth / (1 << 20);
}

// One page of rows answering a QUERY: a Rows RESULT whose LZ4 body of about
// 1 MiB honestly expands to 256 MiB, of which the decoder reads the metadata
// and the row count.
void BM_LargeRowsResponse(benchmark::State& state) {
  static const std::string frame =
      Response(1, kOpResult, Lz4Body(RowsPage(1000000, size_t{256} << 20)), kFlagCompressed);
  AnswerLargeRows(state, frame, Request(1, kOpQuery, Lz4Body(QueryBody("SELECT c FROM ks1.t")), kFlagCompressed),
                  1000000);
}
BENCHMARK(BM_LargeRowsResponse)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same page of rows expanding to 64 MiB from about 3 MiB of Snappy,
// which is decompressed whole.
void BM_LargeSnappyRowsResponse(benchmark::State& state) {
  static const std::string frame =
      Response(1, kOpResult, SnappyBody(RowsPage(250000, size_t{64} << 20)), kFlagCompressed);
  AnswerLargeRows(state, frame, Request(1, kOpQuery, SnappyBody(QueryBody("SELECT c FROM ks1.t")), kFlagCompressed),
                  250000);
}
BENCHMARK(BM_LargeSnappyRowsResponse)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
