#include "snifferagent/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "common/aggregator/aggregator.h"
#include "config/config.h"
#include "config/text.h"
#include "core/digest/digest.h"
#include "core/polytick/polytick.h"
#include "core/signals/signals.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "dbagent/csv.h"
#include "dbagent/link.h"
#include "dbagent/metrics.h"
#include "dbagent/options.h"
#include "dbagent/samples.h"
#include "features/features.h"
#include "log/log.h"
#include "options/options.h"
#include "prof/prof.h"
#include "proto/query/event_queue.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/watchdog.h"
#include "queries/queries.h"
#include "queryagent/fanout.h"
#include "queryagent/samplers.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "snifferagent/apitraffic.h"
#include "snifferagent/config.h"
#include "snifferagent/exits.h"
#include "sys/locking/locking.h"
#include "sys/privileges.h"

namespace qb::snifferagent {
namespace {

namespace sniffer = proto::tcp::sniffer;
using namespace std::chrono_literals;
using core::telemetry::StatsQueue;
using proto::query::kQueryEventsCapacity;

constexpr size_t kStatsCap = 400;
constexpr size_t kConnectionEventsCap = 64;
// The longest an outcome waits for the sample-outcome tracker to take it.
constexpr runtime::Duration kOutcomeLinger = 1ms;
constexpr runtime::Duration kNoDeviceWait = 60s;
// How long the shutdown waits for the digest uploader's last batch.
constexpr runtime::Duration kLastUploadWait = 5s;
// Time for the workers to act on a tick before the shutdown begins.
constexpr runtime::Duration kLastTickMargin = 200ms;
// How long the last rows of the query log may take at a signal: short of the
// handler's own bound, so that the count of rows left unwritten is told.
constexpr runtime::Duration kQueryLogWaitAtSignal = core::signals::kBeforeExitWait - 200ms;

// The queues and end signals of one run, shared with the workers.
// QueryLogSlot hands the query log, once it is open, to the interrupt
// handler, which writes its buffered rows out before the process ends.
struct QueryLogSlot {
  std::mutex mu;
  std::shared_ptr<dbagent::CsvWriter> log;

  void Close() {
    std::shared_ptr<dbagent::CsvWriter> l;
    {
      std::lock_guard<std::mutex> g(mu);
      l = log;
    }
    if (!l) return;
    std::lock_guard<std::mutex> g(l->Mutex());
    (void)l->Close(kQueryLogWaitAtSignal);
  }
};

struct Pipeline {
  std::shared_ptr<core::polytick::Ticker> oneSec;
  std::shared_ptr<StatsQueue> stats;
  std::shared_ptr<api_client::SampleQueue> samples;     // absent with disable-sampling
  std::shared_ptr<runtime::Chan<int>> quitSendSamples;  // absent unless a sample reader runs
  std::shared_ptr<runtime::Signal> linkExitRequest;     // present once the link was started
  std::shared_ptr<runtime::Chan<bool>> watchdogQuit = std::make_shared<runtime::Chan<bool>>(1);
  std::shared_ptr<core::aggregator::DoneQueue> quitSendAgg = std::make_shared<core::aggregator::DoneQueue>(1);
  std::shared_ptr<runtime::Signal> quitSampleStats = std::make_shared<runtime::Signal>();
  std::shared_ptr<runtime::Signal> quitSampleMetrics = std::make_shared<runtime::Signal>();
  queryagent::QueryEventFan fan;
  std::shared_ptr<dbagent::StateQueue> droppedSamples;
  std::shared_ptr<runtime::Chan<sniffer::ConnectionState>> lruChannel =
      std::make_shared<runtime::Chan<sniffer::ConnectionState>>(kConnectionEventsCap);
  std::shared_ptr<runtime::Signal> loginEventsDone = std::make_shared<runtime::Signal>();
  std::shared_ptr<dbagent::CsvWriter> queryLog;
  std::shared_ptr<QueryLogSlot> queryLogSlot = std::make_shared<QueryLogSlot>();
  std::shared_ptr<features::Feature> queryMetricsFeature;
  std::shared_ptr<features::Feature> querySamplesFeature;
  std::shared_ptr<checkin::State> pcapState;
};

const config::Config& Cfg() { return config::ProcessConfig(); }
std::string Name() { return Cfg().Name; }
std::string Version() { return Cfg().Version.String(); }
uint64_t Host() { return dbagent::Opts().host_id; }
bool DryRun() { return dbagent::Opts().dry_run; }

// Subscribed runs `work` with the ticks of a subscription of that name and
// unsubscribes on every way out.
void Subscribed(core::polytick::Ticker& ticker, const std::string& name,
                const std::function<void(core::polytick::Subscriber&)>& work) {
  std::shared_ptr<core::polytick::Subscriber> sub = ticker.Subscribe(name);
  try {
    work(*sub);
  } catch (...) {
    sub->Unsubscribe();
    throw;
  }
  sub->Unsubscribe();
}

// CheckedIn records "Started" under `name`, runs `work`, and "Exited" on
// every way out.
void CheckedIn(const std::string& name, const std::function<void()>& work) {
  checkin::Update(name, checkin::kStarted, "");
  try {
    work();
  } catch (...) {
    checkin::Update(name, checkin::kExited, "");
    throw;
  }
  checkin::Update(name, checkin::kExited, "");
}

void Banner() {
  const options::Options& o = options::Opts();
  const Settings& s = Current();
  std::string ipv6 =
      std::string(dbagent::supportIPv6.Is("auto") ? "auto->" : "") + (s.ipv6Enabled ? "enabled" : "disabled");
  // What the capture applies: it looks at most at the low byte of the client port.
  std::string subsampling = s.subsamplingBits != 0 ? runtime::Format("subsampling 2**%d, ", s.subsamplingBits) : "";
  std::vector<std::string> aggr;
  for (const std::string& uri : o.aggr_uri.items()) aggr.push_back(config::RedactURLOption(uri));
  log::Printf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, "
      "%ssending to %v and %s",
      Name(), Version(), o.capture_mode, o.num_procs, Host(), s.bindingSpec, ipv6, o.max_conn, o.max_query_slots,
      subsampling, aggr, config::RedactURLOption(o.api_uri));
}

void ReportConfiguration() {
  api_client::ConfigData data;
  for (const auto& [name, opt] : Cfg().CurrentConfig()) {
    api_client::ConfigElem e;
    e.Value = opt.Sensitive && !opt.Value.empty() ? "secret" : opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    data.Elems[name] = std::move(e);
  }
  api_client::Reply r = Current().client->Agents.ReportConfig(Host(), Name(), data);
  if (!r.ok()) log::Warnf("can't report config to API: %s", r.error());
}

void OpenQueryLog(Pipeline& p) {
  const std::string& path = dbagent::Opts().query_log;
  // A writer task of its own: a reader that stops or a disk that hangs
  // costs rows of the query log, never the samples loop's time.
  runtime::Result<std::unique_ptr<dbagent::CsvWriter>> w = dbagent::OpenCsvFile(
      path, options::Opts().query_log_buffer_size, runtime::SystemClock(), dbagent::Delivery::kOwnTask);
  if (!w.ok()) {
    // A name planted by another user is refused outright: rows written
    // through it would land wherever it points, or where that user reads them.
    if (w.error().code() == runtime::ErrorCode::kRefusedFile) log::Fatal("query log: " + w.error().message());
    // The run goes on without the rows, but the operator asked for them.
    log::Warnf("couldn't open %s to log queries: %s", path, w.error().message());
    return;
  }
  p.queryLog = std::shared_ptr<dbagent::CsvWriter>(std::move(*w));
  {
    std::lock_guard<std::mutex> g(p.queryLogSlot->mu);
    p.queryLogSlot->log = p.queryLog;
  }
  auto sub = p.oneSec->Subscribe("CsvWriter");
  runtime::Go("queryLogFlushTask", [sub, log = p.queryLog] {
    while (sub->C().Recv()) {
      std::lock_guard<std::mutex> g(log->Mutex());
      (void)log->Flush();
    }
    sub->Unsubscribe();
  });
}

void StartProfiler() {
  runtime::Go("profilerTask", [] {
    runtime::Status st = prof::Profile(Current().client, Host(), Name(), options::Opts().profiling);
    log::Println(st.error());
  });
}

void InitFeatures(Pipeline& p) {
  p.queryMetricsFeature = features::Register("Query Metrics", "On-host query metrics");
  p.queryMetricsFeature->SetState(features::kInitializing);
  p.querySamplesFeature = features::Register("Query Samples", "Query samples");
  p.querySamplesFeature->SetState(options::Opts().disable_sampling ? features::kDisabled : features::kOk);
  auto ticker = p.oneSec;
  GoRobust("featureSendTask", [ticker] {
    Subscribed(*ticker, "FeatureSendLoop", [](core::polytick::Subscriber& sub) {
      features::SendLoop(Name(), Host(), features::AgentsApi(Current().client), sub.C());
    });
  });
}

void StartSamplesLoop(Pipeline& p) {
  const options::Options& o = options::Opts();
  SamplesLoopIO io;
  io.ticker = p.oneSec;
  io.events = p.fan.samples;
  io.samples = p.samples;
  io.outcomes = p.droppedSamples;
  io.queryLog = p.queryLog;
  io.quit = p.quitSampleStats;
  io.digests = {static_cast<int>(o.digest_queue_size), o.max_query_slots, static_cast<int>(o.query_obfuscation)};
  io.digestApi = queries::WebQueries(Current().client);
  GoRobust("samplesLoopTask", [io] { SamplesLoop(io); });
}

void StartMetricsLoop(Pipeline& p) {
  auto ticker = p.oneSec;
  auto events = p.fan.metrics;
  auto stats = p.stats;
  auto quit = p.quitSampleMetrics;
  GoRobust("metricsLoopTask", [ticker, events, stats, quit] {
    CheckedIn("SampleMetrics", [&] {
      Subscribed(*ticker, "SampleMetrics", [&](core::polytick::Subscriber& sub) {
        // A plain minute ticker of its own, made anew at every start.
        std::shared_ptr<core::polytick::Ticker> minute = core::polytick::New(60s, -1ns);
        struct Stopper {
          core::polytick::Ticker& t;
          ~Stopper() { t.Stop(); }
        } stopMinute{*minute};
        std::shared_ptr<core::polytick::Subscriber> minuteSub = minute->Subscribe("minute");
        dbagent::MetricsConfig cfg;
        cfg.queryTableName = Current().queryTableName;
        cfg.points.statsMultiplier = Current().statsMultiplier;
        cfg.points.protocolName = Current().protocolName;
        dbagent::SampleMetrics(
            *events, *stats, sub.C(), minuteSub->C(),
            [](const std::string& tag) { core::digest::AddBlacklistedTag(tag); }, checkin::WebApi(Current().client),
            cfg);
      });
    });
    quit->Close();
  });
}

queryagent::SamplerConfig SamplerSettings() {
  queryagent::SamplerConfig c;
  c.hostId = Host();
  c.dryRun = DryRun();
  c.queryTableName = Current().queryTableName;
  return c;
}

// StartSampler runs `work` supervised, checked in and subscribed under `name`.
void StartSampler(const Pipeline& p, const std::string& name,
                  std::function<void(core::polytick::TickChan& ticks)> work) {
  auto ticker = p.oneSec;
  GoRobust(name, [ticker, name, work = std::move(work)] {
    CheckedIn(name, [&] { Subscribed(*ticker, name, [&](core::polytick::Subscriber& sub) { work(sub.C()); }); });
  });
}

void StartOutcomeTracker(const Pipeline& p) {
  queryagent::TrackerConfig cfg;
  static_cast<queryagent::SamplerConfig&>(cfg) = SamplerSettings();
  cfg.maxAvgDigestRate = dbagent::Opts().max_avg_digest_rate;
  cfg.autolimitDigestRate = options::Opts().autolimit_digest_rate;
  auto dropped = p.droppedSamples;
  auto stats = p.stats;
  StartSampler(p, "TrackSamplesDigests", [dropped, stats, cfg](core::polytick::TickChan& ticks) {
    queryagent::TrackSamplesDigests(*checkin::WebApi(Current().client), *dropped, ticks, *stats, cfg);
  });
}

void StartConnectionEvents(const Pipeline& p) {
  auto lru = p.lruChannel;
  auto stats = p.stats;
  StartSampler(p, "SampleSnifferEvents", [lru, stats](core::polytick::TickChan& ticks) {
    queryagent::SampleSnifferEvents(*lru, ticks, *stats, SamplerSettings());
  });
}

void StartLoginEvents(const Pipeline& p) {
  queryagent::loginEvents = std::make_shared<queryagent::LoginEventQueue>(queryagent::kLoginEventsCapacity);
  auto events = queryagent::loginEvents;
  auto done = p.loginEventsDone;
  auto stats = p.stats;
  StartSampler(p, "SampleLoginFailureEvents", [events, done, stats](core::polytick::TickChan& ticks) {
    queryagent::SampleLoginFailureEvents(ticks, *stats, SamplerSettings(), done.get(), *events);
  });
}

void StartPacketStats(const Pipeline& p, const std::string& device, std::shared_ptr<sniffer::TcpConnectionSniffer> sn,
                      bool first) {
  queryagent::PacketStatsConfig cfg;
  static_cast<queryagent::SamplerConfig&>(cfg) = SamplerSettings();
  cfg.sendGlobalStats = first;
  cfg.statsMultiplier = static_cast<uint64_t>(Current().statsMultiplier);
  auto source = queryagent::SnifferStats(std::move(sn));
  auto stats = p.stats;
  StartSampler(p, "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(device),
               [device, source, stats, cfg](core::polytick::TickChan& ticks) {
                 queryagent::SamplePacketStats(device, *source, ticks, *stats, cfg);
               });
}

void StartLink(Pipeline& p) {
  p.quitSendSamples = std::make_shared<runtime::Chan<int>>(1);
  p.linkExitRequest = std::make_shared<runtime::Signal>();
  auto samples = p.samples;
  auto done = p.quitSendSamples;
  auto exitRequest = p.linkExitRequest;
  std::string runDir = options::Opts().run_dir;
  GoRobust("metricsAgentLinkTask", [samples, done, exitRequest, runDir] {
    dbagent::ConnectToMetrics(samples.get(), *done, runDir, Host(), nullptr, *exitRequest);
  });
}

// With dry-run nothing is sent: metric points are read and discarded until
// the queue closes.
void StartStatsDrain(Pipeline& p) {
  auto stats = p.stats;
  runtime::Go("metricPointDrainTask", [stats] {
    while (stats->Recv()) {
    }
  });
}

void StartAggregatorSender(Pipeline& p) {
  auto stats = p.stats;
  auto done = p.quitSendAgg;
  std::vector<std::string> uris = options::Opts().aggr_uri.items();
  bool binary = options::Opts().aggr_bin_proto;
  GoRobust("aggregatorSenderTask", [stats, done, uris, binary] {
    common::aggregator::SendToAggregator(uris, binary, Name(), *stats, done.get());
  });
}

void OnNoTrafficCaptured(checkin::State& pcapState) {
  if (DryRun()) return;
  api_client::Event ev;
  ev.Start = core::ts::Now();
  ev.UUID = core::uuid::Rand();
  ev.Host = Host();
  ev.Type = "No TCP Captured";
  ev.Level = "info";
  ev.Message = runtime::Format("%s has not sniffed traffic for the past %d minutes; restarting", Name(),
                               sniffer::kNoTrafficMinutes);
  api_client::Reply r = Current().client->Events.Create(ev);
  pcapState.Error(r.ok() ? ev.UUID : "");
  checkin::Send(Host());
}

// SnifferSettings: the sniffers' filter and tracking settings from the options.
sniffer::SnifferOptions SnifferSettings() {
  const options::Options& o = options::Opts();
  return {.ipv6 = Current().ipv6Enabled,
          .vlanLevel = static_cast<int>(o.vlan_level),
          .vlanID = static_cast<int>(o.vlan_id),
          .captureResponses = true,
          .subsampling = Current().subsamplingBits};
}

void PrepareSniffer(const Pipeline& p, sniffer::TcpConnectionSniffer& sn) {
  sn.reportIncompletePayload = Current().reportIncompletePayload;
  sn.syncMode = Current().captureSyncMode;
  sn.ConnectionEvent = p.lruChannel;
}

void CaptureFile(const Pipeline& p, sniffer::TcpConnectionHandlerFactory factory) {
  const options::Options& o = options::Opts();
  log::Printf("creating %s sniffer agent for file: %s", Name(), o.dump_file);
  auto sn = sniffer::NewTcpDumpSniffer(o.dump_file, o.binding, SnifferSettings(), std::move(factory));
  if (!sn.ok()) log::Fatalf("error creating sniffer: %s", sn.error());
  PrepareSniffer(p, **sn);
  checkin::Update("sniffer.Run", checkin::kStarted, "");
  // Subscribed before the capture so that the wait below sees the ticks
  // that come after it.
  std::shared_ptr<core::polytick::Subscriber> ticks = p.oneSec->Subscribe("sniffer.Run.end");
  (*sn)->Run(o.max_conn);
  checkin::Update("sniffer.Run", checkin::kExited, "");
  runtime::SystemClock().Sleep(1s);
  // The ticker's first tick comes up to two seconds after its start, so a
  // short file can end before the metrics loop has reported a single second;
  // one more tick after the capture puts its last second on the wire before
  // the shutdown closes the loop's input.
  (void)ticks->C().TryRecv();
  (void)ticks->C().RecvUntil(runtime::SystemClock().Mono() + 2s);
  ticks->Unsubscribe();
  runtime::SystemClock().Sleep(kLastTickMargin);
}

void CaptureLive(Pipeline& p, const sniffer::TcpConnectionHandlerFactory& factory) {
  const options::Options& o = options::Opts();
  const Settings& s = Current();
  std::vector<std::string> filter;
  if (!o.capture_device.empty()) filter.push_back(o.capture_device);
  std::vector<sniffer::Netdevice> candidates =
      sniffer::GetCaptureDevices(o.capture_device, o.binding, {.ipv6 = s.ipv6Enabled});
  log::Printf("Capture devices (%d) can be: %v", candidates.size(), candidates);
  std::vector<sniffer::Netdevice> devices;
  for (const sniffer::Netdevice& d : candidates) {
    if (!d.Err && !d.Binds.empty()) devices.push_back(d);
  }
  if (devices.size() < candidates.size()) {
    if (!devices.empty()) {
      log::Printf("Capture devices (%d) will be: %v", devices.size(), devices);
    } else {
      log::Printf("No capture device matched binding=%s", o.binding);
      if (!DryRun()) runtime::SystemClock().Sleep(kNoDeviceWait);
    }
  }
  p.pcapState = checkin::Start("Pcap");
  p.queryMetricsFeature->MirrorCheckin(*p.pcapState);
  auto quit = p.watchdogQuit;
  auto state = p.pcapState;
  std::string spec = s.bindingSpec;
  bool ipv6 = s.ipv6Enabled;
  runtime::Go("Watchdog", [filter, spec, ipv6, quit, state] {
    sniffer::Watchdog(filter, spec, ipv6, quit, state, [state] { OnNoTrafficCaptured(*state); });
  });
  for (size_t k = 0; k < devices.size(); k++) {
    const sniffer::Netdevice& dev = devices[k];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", Name(), k + 1, devices.size(), dev);
    const sniffer::LiveCaptureOptions live{.bufferSize = static_cast<int32_t>(o.capture_buflen),
                                           .snaplen = static_cast<int32_t>(o.capture_snaplen),
                                           .timeoutMs = static_cast<int32_t>(o.capture_timeout)};
    auto sn = sniffer::NewTcpConnectionSniffer(dev, live, SnifferSettings(), factory);
    if (!sn.ok()) log::Fatalf("error creating sniffer: %s", sn.error());
    PrepareSniffer(p, **sn);
    StartPacketStats(p, dev.Name, *sn, k == 0);
    if (k == 0) checkin::Update("sniffer.Run", checkin::kStarted, "");
    if (k + 1 < devices.size()) {
      auto extra = *sn;
      StartExtraDeviceSniffer(p.oneSec, dev.Name, [extra] { extra->Run(options::Opts().max_conn); });
      continue;
    }
    std::shared_ptr<core::polytick::Subscriber> dry = p.oneSec->DrySubscribe("sniffer.Run." + dev.Name);
    (*sn)->Run(o.max_conn);
    checkin::Update("sniffer.Run", checkin::kExited, "");
    dry->Unsubscribe();
  }
}

void Shutdown(Pipeline& p) {
  QueryEvents()->Close();
  (void)p.watchdogQuit->TrySend(true);
  p.watchdogQuit->Close();
  p.lruChannel->Close();
  p.quitSampleStats->Wait();
  p.droppedSamples->Close();
  if (p.samples) p.samples->Close();
  if (p.linkExitRequest) p.linkExitRequest->Close();
  if (p.quitSendSamples) (void)p.quitSendSamples->Recv();
  queryagent::loginEvents->Close();
  p.loginEventsDone->Wait();
  // Stopping the ticker would end the metrics loop with the events still
  // queued for it and the figures it gathered since its last tick; the end
  // of its input makes it write them.
  if (!DryRun()) p.quitSampleMetrics->Wait();
  p.oneSec->Stop();
  StartExitBackstop(p.oneSec, Name(), Version());
  p.oneSec->FinishCh().Wait();
  p.stats->Close();
  if (!DryRun()) (void)p.quitSendAgg->Recv();
  log::Printf("%s version %s exiting main", Name(), Version());
  if (p.queryLog) {
    std::lock_guard<std::mutex> g(p.queryLog->Mutex());
    (void)p.queryLog->Close();
  }
  log::TellLostLines();
}

}  // namespace

void SamplesLoop(const SamplesLoopIO& io) {
  CheckedIn("SampleStats", [&io] {
    std::shared_ptr<core::polytick::Subscriber> sub = io.ticker->Subscribe("DigestQueue");
    std::shared_ptr<core::polytick::TickChan> ticks(sub, &sub->C());
    auto uploaded = std::make_shared<runtime::Signal>();
    std::shared_ptr<queries::DigestQueue> dq =
        queries::NewDigestQueue(io.digests, io.digestApi, ticks, [uploaded] { uploaded->Close(); });
    dbagent::SampleEnv env;
    env.queryLog = io.queryLog.get();
    dbagent::SampleStats(*io.events, *dq, io.samples.get(), io.outcomes.get(), env);
    // The digests of the last second are still queued: the uploader sends
    // them as one batch at its next tick once the queue is closed, and only
    // then does its subscription end, so that none is lost at shutdown. An
    // API that does not answer must not hold the shutdown for the client's
    // time-outs, nor past the watchdog's exit timer: the batch is given up.
    dq->Close();
    (void)uploaded->WaitUntil(runtime::SystemClock().Mono() + kLastUploadWait);
    sub->Unsubscribe();
    io.quit->Close();
  });
}

std::shared_ptr<proto::query::EventQueue> QueryEvents() {
  static auto events = std::make_shared<proto::query::EventQueue>(kQueryEventsCapacity, proto::query::kQueryEventRuns);
  return events;
}

void RunSnifferAgent(const std::string& buildInfo, bool synLatency,
                     const sniffer::TcpConnectionHandlerFactory& factory) {
  if (synLatency) throw runtime::Fault("SYN-to-response latencies are not measured by this agent");
  const options::Options& o = options::Opts();
  const bool dry = DryRun();
  if (!sys::IsSupervisorChild()) {
    runtime::Status st = sys::locking::LockProcess(o.lock_dir, runtime::Format("%s_%d", Name(), Host()));
    if (!st.ok()) {
      // The line and the status stay those of a held lock, which callers
      // may rely on; any other failure also says what went wrong.
      std::fputs("another instance appears to be running\n", stderr);
      if (st.error().code() != runtime::ErrorCode::kLockHeld)
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
      runtime::ProcessExit(5);
    }
  }
  Pipeline p;
  p.oneSec = core::polytick::New(1s, 1s);
  Banner();
  runtime::Go("HandleStandardSignals", [slot = p.queryLogSlot] {
    core::signals::HandleStandardSignals({checkin::WebApi(Current().client), Host(), Name(), Version(), [slot] {
                                            slot->Close();
                                            log::TellLostLines();
                                          }});
  });
  if (o.fetch_config) ReportConfiguration();
  if (!dbagent::Opts().query_log.empty()) OpenQueryLog(p);
  if (!o.profiling.empty()) StartProfiler();
  checkin::Setup(Name(), Version(), buildInfo, checkin::WebApi(Current().client));
  if (!dry) {
    checkin::Send(Host());
    checkin::SendStartupEvent(*checkin::WebApi(Current().client), Host(), Name(), Version());
  }
  p.stats = std::make_shared<StatsQueue>(kStatsCap);
  if (!o.disable_sampling) {
    p.samples = std::make_shared<api_client::SampleQueue>(kQueryEventsCapacity / 10);
    if (dry) {
      p.quitSendSamples = std::make_shared<runtime::Chan<int>>(1);
      runtime::Go("sampleDrainTask", [samples = p.samples, done = p.quitSendSamples] {
        while (samples->Recv()) {
        }
        done->Send(1);
      });
    }
  }
  if (!dry) StartLink(p);
  if (!dry) {
    auto ticker = p.oneSec;
    GoRobust("checkinLoopTask", [ticker] {
      Subscribed(*ticker, "SendLoop", [](core::polytick::Subscriber& sub) { checkin::SendLoop(Host(), sub.C()); });
    });
    auto stats = p.stats;
    GoRobust("apiTrafficTask", [ticker, stats] {
      std::shared_ptr<checkin::State> state = checkin::Start("GetApiTraffic");
      checkin::Run(*state, [&] {
        Subscribed(*ticker, "GetApiTraffic",
                   [&](core::polytick::Subscriber& sub) { GetApiTraffic(*stats, Host(), Name(), sub.C(), *state); });
      });
    });
  }
  InitFeatures(p);
  p.fan = queryagent::FanOutToLoops(QueryEvents(), kQueryEventsCapacity, o.block_fanout);
  // The tracker only counts the outcomes until its next tick: woken for every
  // run of events the samples loop takes, it would cost a thread switch for a
  // few additions. It is woken once its queue is full, when the samples loop
  // waits for room as before, or at most a moment after an outcome comes.
  const size_t outcomesCap = static_cast<size_t>(std::max<int64_t>(o.digest_queue_size, 1));
  p.droppedSamples = std::make_shared<dbagent::StateQueue>(outcomesCap, runtime::ChanRuns{outcomesCap, kOutcomeLinger});
  StartMetricsLoop(p);
  StartOutcomeTracker(p);
  StartSamplesLoop(p);
  StartConnectionEvents(p);
  StartLoginEvents(p);
  if (dry) {
    StartStatsDrain(p);
  } else {
    StartAggregatorSender(p);
  }
  if (!o.dump_file.empty()) {
    CaptureFile(p, factory);
  } else {
    CaptureLive(p, factory);
  }
  Shutdown(p);
}

}  // namespace qb::snifferagent
