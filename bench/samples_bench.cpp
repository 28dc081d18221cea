// The samples loop alone: the query events of the mixed-workload capture are
// decoded once, then every iteration feeds them through SampleStats (digest
// queue, query log, filter chain, samples queue drained by a task, outcomes
// counted by the agent's tracker on a task of its own). The figure that counts is the loop
// task's own CPU time per event (loop_ns_per_event); the time shown is the
// process's, feeding and draining included.
//
// The loop's clock steps 50 ms at every reading and its random source is
// seeded, so a run is repeatable: with QB_SAMPLES_DUMP=<file> the program
// writes every outcome, sample, query-log row and uploaded digest of one run
// to that file instead of benchmarking, for comparing two builds byte for
// byte.
//
// The capture is the fixture generator's long mixed workload (stress_capture.h).

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/csv.h"
#include "dbagent/samples.h"
#include "log/log.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queries/queries.h"
#include "queryagent/samplers.h"
#include "runtime/signal.h"
#include "stress_capture.h"

namespace {

namespace sn = qb::proto::tcp::sniffer;
using qb::proto::query::QueryEventPtr;
using namespace std::chrono_literals;

// Events gives the capture's query events, decoded once.
const std::vector<QueryEventPtr>& Events() {
  static const std::vector<QueryEventPtr> events = [] {
    std::vector<QueryEventPtr> out;
    const std::string& path = qb::bench::StressCapture();
    if (path.empty()) return out;
    qb::proto::ruruz::clearPrepStmts();
    qb::proto::query::EventQueue queue(qb::proto::query::kQueryEventsCapacity);
    std::thread drain([&] {
      while (auto ev = queue.Recv()) out.push_back(std::move(*ev));
    });
    auto s = sn::NewTcpDumpSniffer(path, "127.0.0.1:9042", {}, qb::proto::ruruz::connectionHandlerFactory(&queue));
    if (s.ok()) (*s)->Run(100000);
    queue.Close();
    drain.join();
    return out;
  }();
  return events;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// SteppingClock moves 50 ms at every reading: the 51 k events of the capture
// span about 40 minutes of the filters' time, so the per-family, per-second
// and per-minute rules all come into play.
struct SteppingClock final : qb::runtime::FakeClock {
  SteppingClock() : FakeClock(qb::runtime::WallTime(std::chrono::seconds(1'800'000'000))) {}
  qb::runtime::WallTime Now() override {
    Advance(50ms);
    return FakeClock::Now();
  }
};

struct SeededUniform final : qb::queryagent::filter::Uniform {
  std::mt19937_64 gen{42};
  std::uniform_real_distribution<double> dist{0.0, 1.0};
  double Next() override { return dist(gen); }
};

// Uploads records the uploaded digests.
struct Uploads final : qb::queries::ApiClient {
  std::mutex mu;
  std::vector<qb::api_client::Query> got;
  qb::api_client::Reply BulkCreate(const std::vector<qb::api_client::Query>& batch) override {
    std::lock_guard<std::mutex> lock(mu);
    got.insert(got.end(), batch.begin(), batch.end());
    return {};
  }
};

struct NoEvents final : qb::checkin::ApiClient {
  qb::api_client::Reply CheckIn(uint64_t, std::string_view, const qb::api_client::AgentStatus&) override { return {}; }
  qb::api_client::Reply CreateEvent(qb::api_client::Event&) override { return {}; }
};

struct StringSink final : qb::dbagent::CsvSink {
  explicit StringSink(std::string* out) : out_(out) {}
  qb::runtime::Status Write(std::string_view bytes, std::span<const size_t>) override {
    out_->append(bytes);
    return {};
  }
  qb::runtime::Status Close() override { return {}; }
  std::string* out_;
};

// Outcome is what one run of the loop gave.
struct Outcome {
  double loopCpu = 0;
  std::vector<qb::dbagent::SampleDigestState> states;
  std::vector<std::shared_ptr<const qb::api_client::QuerySample>> samples;
  std::string queryLog;
  std::vector<qb::api_client::Query> uploads;
};

// RunLoop feeds `events` through one samples loop with the agent's default
// options and a query log; `keep` keeps the samples and outcomes.
Outcome RunLoop(const std::vector<QueryEventPtr>& events, bool keep) {
  static auto* registry = new qb::checkin::Registry(qb::runtime::SystemClock());
  Outcome out;
  qb::dbagent::Options opts;
  opts.host_id = 1;
  opts.query_log = "query.log";
  SteppingClock clock;
  qb::runtime::FakeClock trackerClock(qb::runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  SeededUniform uniform;
  qb::dbagent::CsvWriter log(std::make_unique<StringSink>(&out.queryLog));
  auto uploads = std::make_shared<Uploads>();
  auto tick = std::make_shared<qb::core::polytick::TickChan>(1);
  qb::runtime::Signal uploaderDone;
  auto digests = qb::queries::NewDigestQueue(
      {500, 20000, 0}, uploads, tick, [&] { uploaderDone.Close(); }, *registry);
  qb::proto::query::EventQueue input(qb::proto::query::kQueryEventsCapacity);
  qb::api_client::SampleQueue samples(size_t{1} << 16);  // never full: no sample is lost to the drain's pace
  qb::dbagent::StateQueue states(500);                   // as the agent sizes it: digest-queue-size

  std::thread samplesDrain([&] {
    while (auto s = samples.Recv()) {
      if (keep) out.samples.push_back(std::move(*s));
    }
  });
  // The outcomes go to the agent's tracker, or are kept in order for a dump.
  std::thread statesDrain([&] {
    if (keep) {
      while (auto s = states.Recv()) out.states.push_back(*s);
      return;
    }
    NoEvents api;
    qb::core::polytick::TickChan ticks(1);
    qb::core::telemetry::StatsQueue stats(16);
    qb::queryagent::TrackerConfig cfg;
    cfg.clock = &trackerClock;
    qb::queryagent::TrackSamplesDigests(api, states, ticks, stats, cfg);
  });
  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "samples-loop");  // for profiles of the loop alone
    const qb::dbagent::SampleEnv env{&clock, &uniform, &opts, &log};
    const double t0 = ThreadCpuSeconds();
    qb::dbagent::SampleStats(input, *digests, &samples, &states, env);
    out.loopCpu = ThreadCpuSeconds() - t0;
    samples.Close();
    states.Close();
  });
  // Fed in runs, as the fan-out hands them over.
  for (size_t at = 0; at < events.size();) {
    size_t n = input.TrySendSome(events.data() + at, std::min<size_t>(256, events.size() - at));
    if (n == 0) {
      input.Send(events[at]);
      n = 1;
    }
    at += n;
  }
  input.Close();
  loop.join();
  samplesDrain.join();
  statesDrain.join();
  // One tick after the close: the uploader sends everything it holds.
  digests->Close();
  tick->Send(qb::runtime::WallTime{});
  uploaderDone.Wait();
  tick->Close();
  {
    std::lock_guard<std::mutex> lock(log.Mutex());
    (void)log.Flush();
  }
  std::lock_guard<std::mutex> lock(uploads->mu);
  out.uploads = std::move(uploads->got);
  return out;
}

void BM_SampleStats(benchmark::State& state) {
  qb::log::SetLevel(qb::log::kWarn);
  const std::vector<QueryEventPtr>& events = Events();
  if (events.empty()) {
    state.SkipWithError("no benchmark capture (make-captures needs root)");
    return;
  }
  double loopCpu = 0;
  for (auto _ : state) loopCpu += RunLoop(events, false).loopCpu;
  const auto n = static_cast<double>(state.iterations()) * static_cast<double>(events.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["loop_ns_per_event"] = loopCpu * 1e9 / n;
}
BENCHMARK(BM_SampleStats)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

int Dump(const char* path) {
  qb::log::SetLevel(qb::log::kWarn);
  const std::vector<QueryEventPtr>& events = Events();
  if (events.empty()) {
    std::fprintf(stderr, "no benchmark capture\n");
    return 1;
  }
  const Outcome o = RunLoop(events, true);
  std::ofstream f(path, std::ios::binary);
  f << "events " << events.size() << "\nstates";
  for (auto s : o.states) f << ' ' << static_cast<int>(s);
  f << '\n';
  for (const auto& s : o.samples) {
    f << "sample " << s->Query << ' ' << std::quoted(s->Database) << ' ' << std::quoted(s->User) << ' '
      << std::quoted(s->Origin) << ' ' << std::quoted(s->ApplicationName) << ' ' << s->Host << ' ' << s->Ts << ' '
      << std::setprecision(17) << s->Latency << ' ' << s->Truncated << ' ' << std::quoted(s->SampleError) << ' '
      << s->SampleWarnings << ' ' << std::quoted(s->ConnectionId) << ' ' << std::quoted(s->TextEmptyReason) << ' '
      << std::quoted(s->Text) << '\n';
  }
  for (const auto& q : o.uploads) f << "upload " << q.Id << ' ' << q.Created << ' ' << std::quoted(q.Digest) << '\n';
  f << "query-log\n" << o.queryLog;
  return f ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (const char* dump = std::getenv("QB_SAMPLES_DUMP")) return Dump(dump);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "samples_bench: %s\n", e.what());
    return 1;
  }
}
