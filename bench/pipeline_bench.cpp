// Requests per second through the whole pipeline in process: capture file,
// reassembly, decoder, event fan-out, then the per-second metrics loop and
// the samples loop, one case per capture mode. Each case also reports its
// ratio to a bare pcap_loop over the same file, measured in the same run.
//
// The capture is the fixture generator's long mixed workload (see
// stress_capture.h). A second capture holds many short connections: a small
// fixture repeated 5000 times with new client ports. Times are
// process CPU time, so the figures hold on a busy machine and count every
// thread's work; the worker-count cases report wall time as well, which is
// what more cores buy.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bare_read.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "dbagent/metrics.h"
#include "dbagent/samples.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queries/queries.h"
#include "queryagent/fanout.h"
#include "runtime/pool.h"
#include "runtime/procs.h"
#include "runtime/signal.h"
#include "stress_capture.h"

namespace {

namespace fs = std::filesystem;
namespace sn = qb::proto::tcp::sniffer;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ManyPath gives the capture of many short connections, making it when it
// is missing; empty when it cannot be made.
const std::string& ManyPath() {
  static const std::string path = [] {
    const fs::path dir = QB_BENCH_DATA;
    const fs::path pcap = dir / "basic-v3-lz4-x5000.pcap";
    if (fs::exists(pcap)) return pcap.string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string src = QB_SOURCE_DIR;
    const std::string cmd = src + "/scripts/repeat-capture --copies 5000 '" + src +
                            "/tests/fixtures/cql/basic-v3-lz4.pcap' '" + pcap.string() + "' >&2";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(pcap)) return std::string();
    return pcap.string();
  }();
  return path;
}

enum Capture : int64_t { kStress = 0, kMany = 1 };

const std::string& PathOf(int64_t capture) { return capture == kMany ? ManyPath() : qb::bench::StressCapture(); }

// BareRead is the bare read of scripts/bench-agent: one pcap_loop over the
// file touching every captured byte.
bool BareRead(const std::string& path) {
  const auto sum = qb::bench::SumCapturedBytes(path);
  benchmark::DoNotOptimize(sum);
  return sum.has_value();
}

// BareSeconds: the CPU time of the fastest of a few bare reads.
double BareSeconds(const std::string& path) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double t0 = CpuSeconds();
    if (!BareRead(path)) return 0;
    best = std::min(best, CpuSeconds() - t0);
  }
  return best;
}

struct NoApi final : qb::queries::ApiClient {
  qb::api_client::Reply BulkCreate(const std::vector<qb::api_client::Query>&) override { return {}; }
};

// Pipeline is the agent's road behind the capture, with stand-ins for what
// leaves the process: the metric points, samples and digests are taken and
// dropped.
class Pipeline {
 public:
  Pipeline() : clock_(TheClock()), registry_(TheRegistry()), checkpoint_(clock_) {
    opts_.host_id = 1;
    cfg_.options = &opts_;
    cfg_.clock = &clock_;
    cfg_.registry = &registry_;
    cfg_.checkpoint = &checkpoint_;
    input_ = std::make_shared<qb::proto::query::EventQueue>(qb::proto::query::kQueryEventsCapacity,
                                                            qb::proto::query::kQueryEventRuns);
    outs_ = qb::queryagent::FanOut(input_, 1024, 1, 1);
    digests_ = qb::queries::NewDigestQueue(
        {500, 20000, 0}, std::make_shared<NoApi>(), digestTick_, [this] { uploaderDone_.Close(); }, registry_);
    metrics_ = std::thread([this] {
      qb::dbagent::SampleMetrics(
          *outs_[0], stats_, tick_, minute_, [](const std::string&) {}, nullptr, cfg_);
    });
    samplesLoop_ = std::thread([this] {
      qb::dbagent::SampleEnv env{&clock_, &qb::queryagent::filter::ProcessUniform(), &opts_, nullptr};
      qb::dbagent::SampleStats(*outs_[1], *digests_, &samples_, nullptr, env);
      samples_.Close();
    });
    drain_ = std::thread([this] {
      while (samples_.Recv()) ++sampled_;
    });
  }
  ~Pipeline() {
    if (!finished_) Finish();
  }

  qb::proto::query::EventQueue* Input() { return input_.get(); }

  // Finish closes the input and waits until every loop has taken all.
  void Finish() {
    finished_ = true;
    input_->Close();
    metrics_.join();
    samplesLoop_.join();
    drain_.join();
    digestTick_->Close();
    digests_->Close();
    uploaderDone_.Wait();
  }

 private:
  // The loops' tasks report to the registry until their very end, after
  // they have let go of the queues: clock and registry outlive every run.
  static qb::runtime::FakeClock& TheClock() {
    static auto* c = new qb::runtime::FakeClock(qb::runtime::WallTime(std::chrono::seconds(1'800'000'000)));
    return *c;
  }
  static qb::checkin::Registry& TheRegistry() {
    static auto* r = new qb::checkin::Registry(TheClock());
    return *r;
  }

  qb::dbagent::Options opts_;
  qb::runtime::FakeClock& clock_;
  qb::checkin::Registry& registry_;
  qb::dbstatus::Checkpoint checkpoint_;
  qb::dbagent::MetricsConfig cfg_;
  std::shared_ptr<qb::proto::query::EventQueue> input_;
  std::vector<std::shared_ptr<qb::proto::query::EventQueue>> outs_;
  qb::core::telemetry::StatsQueue stats_{400};
  qb::core::polytick::TickChan tick_{1}, minute_{1};
  std::shared_ptr<qb::core::polytick::TickChan> digestTick_ = std::make_shared<qb::core::polytick::TickChan>(1);
  std::shared_ptr<qb::queries::DigestQueue> digests_;
  qb::runtime::Signal uploaderDone_;
  qb::api_client::SampleQueue samples_{1024};
  uint64_t sampled_ = 0;
  std::thread metrics_, samplesLoop_, drain_;
  bool finished_ = false;
};

// EventCount: the query events of a capture, counted once by a sync run.
int64_t EventCount(const std::string& path) {
  static std::map<std::string, int64_t> counted;
  if (auto it = counted.find(path); it != counted.end()) return it->second;
  const int64_t n = [&] {
    qb::proto::ruruz::clearPrepStmts();
    qb::proto::query::EventQueue events(qb::proto::query::kQueryEventsCapacity);
    int64_t got = 0;
    std::thread drain([&] {
      while (events.Recv()) ++got;
    });
    auto s = sn::NewTcpDumpSniffer(path, "127.0.0.1:9042", {}, qb::proto::ruruz::connectionHandlerFactory(&events));
    if (s.ok()) (*s)->Run(100000);
    events.Close();
    drain.join();
    return got;
  }();
  counted[path] = n;
  return n;
}

void BM_BarePcapLoop(benchmark::State& state) {
  const std::string& path = qb::bench::StressCapture();
  if (path.empty()) {
    state.SkipWithError("no benchmark capture (make-captures needs root)");
    return;
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    if (!BareRead(path)) {
      state.SkipWithError("cannot open the capture");
      return;
    }
  }
  pcap_t* p = pcap_open_offline(path.c_str(), nullptr);
  if (p != nullptr) {
    pcap_loop(
        p, 0, [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(u); },
        reinterpret_cast<u_char*>(&packets));
    pcap_close(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets));
  state.SetLabel("packets");
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// RunPipeline runs the pipeline over `path` once per iteration, with the
// connection tasks on `pool` (none: the process's pool); false when it could
// not run. Wall and CPU seconds of all iterations go to the two sums.
bool RunPipeline(benchmark::State& state, const std::string& path, sn::CapSyncMode mode, qb::runtime::WorkerPool* pool,
                 double& cpu, double& wall) {
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    qb::proto::ruruz::clearPrepStmts();
    Pipeline road;
    auto s =
        sn::NewTcpDumpSniffer(path, "127.0.0.1:9042", {}, qb::proto::ruruz::connectionHandlerFactory(road.Input()));
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return false;
    }
    (*s)->syncMode = mode;
    (*s)->pool = pool;
    (*s)->Run(100000);
    road.Finish();
    cpu += CpuSeconds() - t0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  return true;
}

// BM_Pipeline: one case per capture mode and capture (0 the mixed workload,
// 1 many short connections).
void BM_Pipeline(benchmark::State& state) {
  const std::string& path = PathOf(state.range(1));
  if (path.empty()) {
    state.SkipWithError("no benchmark capture (make-captures needs root)");
    return;
  }
  qb::log::SetLevel(qb::log::kWarn);
  const auto mode = static_cast<sn::CapSyncMode>(state.range(0));
  const double bare = BareSeconds(path);
  const int64_t events = EventCount(path);
  double cpu = 0, wall = 0;
  if (!RunPipeline(state, path, mode, nullptr, cpu, wall)) return;
  state.SetItemsProcessed(state.iterations() * events);
  if (bare > 0 && state.iterations() > 0) {
    state.counters["ratio_to_bare"] = cpu / static_cast<double>(state.iterations()) / bare;
  }
  state.counters["requests"] = static_cast<double>(events);
  state.SetLabel(std::string(sn::CapSyncModeName(mode)) + (state.range(1) == kMany ? " many-conns" : " mixed"));
}
BENCHMARK(BM_Pipeline)
    ->ArgsProduct({{static_cast<int64_t>(sn::CapSyncMode::kModeSync), static_cast<int64_t>(sn::CapSyncMode::kModeAsync),
                    static_cast<int64_t>(sn::CapSyncMode::kModeAuto)},
                   {kStress, kMany}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// BM_AsyncWorkers: async mode on many short connections with the connection
// tasks on a pool of 1, 2, 4 or 8 workers. The time shown is wall time (what
// more cores buy); cpu_per_wall says how many cores the run kept busy.
void BM_AsyncWorkers(benchmark::State& state) {
  const std::string& path = ManyPath();
  if (path.empty()) {
    state.SkipWithError("no benchmark capture");
    return;
  }
  qb::log::SetLevel(qb::log::kWarn);
  const int64_t events = EventCount(path);
  qb::runtime::WorkerPool pool(static_cast<size_t>(state.range(0)));
  double cpu = 0, wall = 0;
  if (!RunPipeline(state, path, sn::CapSyncMode::kModeAsync, &pool, cpu, wall)) return;
  state.SetItemsProcessed(state.iterations() * events);
  if (wall > 0) {
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["requests_per_cpu_s"] = static_cast<double>(state.iterations() * events) / cpu;
  }
  state.SetLabel(std::to_string(state.range(0)) + " workers");
}
BENCHMARK(BM_AsyncWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// BM_NumProcs: the agent's num-procs at work, the whole process confined to
// 1 processor or to all it was started with (range 1: 0), sync and async on
// the mixed workload, the async connection tasks on a pool sized and idling
// as the agent's is. The time shown is wall time; cpu_us_per_request is the
// processor time of every thread per query event.
void BM_NumProcs(benchmark::State& state) {
  static const qb::runtime::Result<qb::runtime::ProcessorSet> start = qb::runtime::AllowedProcessors();
  const std::string& path = qb::bench::StressCapture();
  if (path.empty() || !start.ok()) {
    state.SkipWithError(path.empty() ? "no benchmark capture" : start.error().message().c_str());
    return;
  }
  qb::log::SetLevel(qb::log::kWarn);
  const auto mode = static_cast<sn::CapSyncMode>(state.range(0));
  const int64_t events = EventCount(path);
  const qb::runtime::ProcessorSet chosen = qb::runtime::ChooseProcessors(*start, state.range(1));
  if (qb::runtime::Status st = qb::runtime::ConfineProcessors(chosen); !st.ok()) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  double cpu = 0, wall = 0;
  {
    qb::runtime::WorkerPool pool(qb::runtime::Processors());
    RunPipeline(state, path, mode, &pool, cpu, wall);
  }
  (void)qb::runtime::ConfineProcessors(*start);
  state.SetItemsProcessed(state.iterations() * events);
  if (state.iterations() > 0 && events > 0) {
    state.counters["cpu_us_per_request"] = cpu * 1e6 / static_cast<double>(state.iterations() * events);
    state.counters["cpu_per_wall"] = cpu / wall;
  }
  state.SetLabel(std::string(sn::CapSyncModeName(mode)) + " on " + std::to_string(chosen.size()) + " processors");
}
BENCHMARK(BM_NumProcs)
    ->ArgsProduct(
        {{static_cast<int64_t>(sn::CapSyncMode::kModeSync), static_cast<int64_t>(sn::CapSyncMode::kModeAsync)}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
