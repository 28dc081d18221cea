#include "queryagent/samplers.h"

#include <array>
#include <chrono>
#include <vector>

#include "core/uuid/uuid.h"
#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mysql/digestlevel/digestlevel.h"
#include "proto/pgsql/digestlevel/digestlevel.h"
#include "proto/redis/digestlevel/digestlevel.h"
#include "queryagent/ratedetector/ratedetector.h"
#include "runtime/format.h"
#include "runtime/select.h"

namespace qb::queryagent {

using core::telemetry::Sample;
using core::telemetry::Specimen;

std::shared_ptr<LoginEventQueue> loginEvents;

namespace {

constexpr uint8_t kCumulative = 'd';
constexpr size_t kOutcomeRun = 512;
constexpr uint8_t kGauge = 'g';

Sample NewSample(uint64_t host, runtime::WallTime tick) {
  Sample s;
  s.Host = host;
  s.Timestamp =
      static_cast<core::ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count());
  return s;
}

void Put(Sample& s, const std::string& name, double value, uint8_t type) {
  s.Points[name] = Specimen{name, value, type};
}

void Deliver(core::telemetry::StatsQueue& stats, const SamplerConfig& cfg, Sample s) {
  if (!cfg.dryRun) stats.Send(std::move(s));
}

// The outcome names, indexed by SampleDigestState.
constexpr std::array<const char*, 8> kOutcomeNames = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput"};

// The connection event names, indexed by ConnectionState − 1.
constexpr std::array<const char*, 9> kConnectionNames = {".open.syn.tput",   ".open.nosyn.tput",    ".open.hint.tput",
                                                         ".close.fin.tput",  ".close.rst.tput",     ".close.lru.tput",
                                                         ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput"};

class SnifferSource final : public PacketStatsSource {
 public:
  explicit SnifferSource(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> s) : s_(std::move(s)) {}
  runtime::Result<proto::pcap::stat::Stat> GetPacketStats() override { return s_->GetPacketStats(); }

 private:
  std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> s_;
};

}  // namespace

std::shared_ptr<PacketStatsSource> SnifferStats(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> sniffer) {
  return std::make_shared<SnifferSource>(std::move(sniffer));
}

core::digest::DigestLevel* ChooseDigestLevel(std::string_view name) {
  if (name == "qb_mongo_query") return &proto::mongo::digestlevel::DefaultLevel();
  if (name == "qb_mysql_query") return &proto::mysql::digestlevel::DefaultLevel();
  if (name == "qb_pgsql_query") return &proto::pgsql::digestlevel::DefaultLevel();
  if (name == "qb_redis_query") return &proto::redis::digestlevel::DefaultLevel();
  return nullptr;
}

void TrackSamplesDigests(checkin::ApiClient& client, dbagent::StateQueue& outcomes, core::polytick::TickChan& ticks,
                         core::telemetry::StatsQueue& stats, const TrackerConfig& cfg) {
  runtime::Clock& clock = *cfg.clock;
  ratedetector::Detector detector = ratedetector::New(cfg.maxAvgDigestRate, clock);
  core::digest::DigestLevel* level = cfg.level ? *cfg.level : ChooseDigestLevel(cfg.queryTableName);
  std::array<uint64_t, kOutcomeNames.size()> counts{};
  const std::string prefix = "agents." + cfg.queryTableName;
  bool done = false;

  // The samples loop sends the outcomes of a run of events together: the
  // rest of a run is taken with the first, under one lock, and reaches the
  // detector as one count at one time (as many counts at that time would).
  std::vector<dbagent::SampleDigestState> run;
  runtime::Select sel;
  sel.Recv<dbagent::SampleDigestState>(
      outcomes,
      [&](dbagent::SampleDigestState first) {
        run.assign(1, first);
        outcomes.TryRecvBatch(run, kOutcomeRun);
        uint32_t digests = 0;
        for (dbagent::SampleDigestState s : run) {
          const auto v = static_cast<uint8_t>(s);
          if (v < counts.size()) {
            ++counts[v];
          } else {
            log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(v));
          }
          if (s == dbagent::SampleDigestState::kDigestSent) ++digests;
        }
        detector.Inc(digests, clock.Now());
      },
      [&] { done = true; });
  sel.Recv<runtime::WallTime>(
      ticks,
      [&](runtime::WallTime tick) {
        Sample sample = NewSample(cfg.hostId, tick);
        for (size_t i = 0; i < counts.size(); ++i) {
          Put(sample, prefix + kOutcomeNames[i], static_cast<double>(counts[i]), kCumulative);
        }
        const std::string rateName = prefix + ".digests.avg_tput";
        Put(sample, rateName, detector.Rate(), kGauge);
        if (detector.HighRate()) {
          Put(sample, prefix + ".digests.high_rate", 1, kGauge);
          if (cfg.autolimitDigestRate && level && level->Increase()) {
            api_client::Event ev;
            ev.Start = static_cast<core::ts::Ts>(
                std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
            ev.UUID = core::uuid::Rand();
            ev.Host = cfg.hostId;
            ev.Type = "High Distinct Query Rate";
            ev.Metric = rateName;
            ev.Level = "warn";
            ev.Message = runtime::Format(
                "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased "
                "in the agent to limit the number of distinct queries. Please contact Quillbarrow for support.",
                detector.Rate());
            api_client::Reply r = client.CreateEvent(ev);
            if (!r.ok()) {
              log::Warnln("Failed to send high distinct query rate event:", r.error().message());
              log::Println(ev.Message);
            }
            detector = ratedetector::New(cfg.maxAvgDigestRate, clock);
          }
        }
        Deliver(stats, cfg, std::move(sample));
      },
      [&] { done = true; });
  while (!done) sel.Wait();
}

void SampleSnifferEvents(runtime::Chan<proto::tcp::sniffer::ConnectionState>& events, core::polytick::TickChan& ticks,
                         core::telemetry::StatsQueue& stats, const SamplerConfig& cfg) {
  std::array<uint64_t, kConnectionNames.size()> counts{};
  const std::string prefix = "agents." + cfg.queryTableName + ".connections";
  bool done = false;

  runtime::Select sel;
  sel.Recv<proto::tcp::sniffer::ConnectionState>(
      events,
      [&](proto::tcp::sniffer::ConnectionState v) {
        const size_t n = static_cast<uint8_t>(v);
        if (n >= 1 && n <= counts.size()) ++counts[n - 1];
      },
      [&] { done = true; });
  sel.Recv<runtime::WallTime>(
      ticks,
      [&](runtime::WallTime tick) {
        Sample sample = NewSample(cfg.hostId, tick);
        for (size_t i = 0; i < counts.size(); ++i) {
          Put(sample, prefix + kConnectionNames[i], static_cast<double>(counts[i]), kCumulative);
        }
        // After a restart of this sampler more closes than opens can be
        // counted; the number tracked is then 0, not a wrapped difference.
        const int64_t opened = static_cast<int64_t>(counts[0] + counts[1] + counts[2]);
        const int64_t closed = static_cast<int64_t>(counts[3] + counts[4] + counts[5] + counts[6] + counts[7]);
        Put(sample, prefix + ".tracked.count", static_cast<double>(std::max<int64_t>(0, opened - closed)), kGauge);
        Deliver(stats, cfg, std::move(sample));
      },
      [&] { done = true; });
  while (!done) sel.Wait();
}

void SamplePacketStats(const std::string& device, PacketStatsSource& sniffer, core::polytick::TickChan& ticks,
                       core::telemetry::StatsQueue& stats, const PacketStatsConfig& cfg) {
  const std::string prefix = "agents.all.libpcap." + core::telemetry::ScrubMetricNameComponent(device);
  while (std::optional<runtime::WallTime> tick = ticks.Recv()) {
    runtime::Result<proto::pcap::stat::Stat> st = sniffer.GetPacketStats();
    if (!st.ok()) {
      if (st.error().IsEof()) return;
      log::Warn("PacketStats: ", st.error().message());
      continue;
    }
    Sample sample = NewSample(cfg.hostId, *tick);
    Put(sample, prefix + ".packets_received.tput", st->Received, kCumulative);
    Put(sample, prefix + ".packets_captured.tput", st->Captured, kCumulative);
    Put(sample, prefix + ".packets_dropped.tput", st->Dropped, kCumulative);
    Put(sample, prefix + ".packets_ifdropped.tput", st->IfDropped, kCumulative);
    for (const auto& [name, count] : st->DecodeErr) {
      Put(sample, prefix + ".packets_decerr_" + name + ".tput", count, kCumulative);
    }
    Put(sample, prefix + ".connections_tracked.count", st->ConnTracked, kGauge);
    // Only once it happened, like the decode errors: most captures never
    // meet a message longer than the stream-length limit.
    if (st->StreamLimitLosses != 0) {
      Put(sample, prefix + ".stream_length_limit_losses.tput", st->StreamLimitLosses, kCumulative);
    }
    if (cfg.sendGlobalStats && cfg.checkpoint->IsAlive()) {
      const proto::tcp::sniffer::ByteTotals b = cfg.globalStats().Scaled(cfg.statsMultiplier);
      Put(sample, "host.status.bytes_received", static_cast<double>(b.requestBytes), kCumulative);
      Put(sample, "host.status.bytes_sent", static_cast<double>(b.responseBytes), kCumulative);
    }
    Deliver(stats, cfg, std::move(sample));
  }
}

void SampleLoginFailureEvents(core::polytick::TickChan& ticks, core::telemetry::StatsQueue& stats,
                              const SamplerConfig& cfg, runtime::Signal* endSignal, LoginEventQueue& events) {
  uint64_t blocked = 0, failure = 0, other = 0;
  bool done = false;

  runtime::Select sel;
  sel.Recv<LoginEvent>(
      events,
      [&](LoginEvent kind) {
        if (kind == 0) {
          ++blocked;
        } else if (kind == 1) {
          ++failure;
        } else {
          ++other;
        }
      },
      [&] {
        if (endSignal) endSignal->Close();
        done = true;
      });
  sel.Recv<runtime::WallTime>(
      ticks,
      [&](runtime::WallTime tick) {
        Sample sample = NewSample(cfg.hostId, tick);
        Put(sample, "host.auth.blocked.tput", static_cast<double>(blocked), kGauge);
        Put(sample, "host.auth.failure.tput", static_cast<double>(failure), kGauge);
        Put(sample, "host.auth.other.tput", static_cast<double>(other), kGauge);
        Deliver(stats, cfg, std::move(sample));
        blocked = failure = other = 0;
      },
      [&] { done = true; });
  while (!done) sel.Wait();
}

void SampleSynResponseEvents(runtime::Chan<runtime::Duration>& latencies, core::polytick::TickChan& ticks,
                             core::telemetry::StatsQueue& stats, const SamplerConfig& cfg) {
  uint64_t count = 0;
  int64_t sumNs = 0;
  bool done = false;

  runtime::Select sel;
  sel.Recv<runtime::Duration>(
      latencies,
      [&](runtime::Duration d) {
        ++count;
        sumNs += d.count() <= 0 ? 1000 : d.count();
      },
      [&] { done = true; });
  sel.Recv<runtime::WallTime>(
      ticks,
      [&](runtime::WallTime tick) {
        Sample sample = NewSample(cfg.hostId, tick);
        Put(sample, "host.connections.tput", static_cast<double>(count), kGauge);
        Put(sample, "host.connections.time_us", static_cast<double>(sumNs) / 1000.0, kGauge);
        Deliver(stats, cfg, std::move(sample));
        count = 0;
        sumNs = 0;
      },
      [&] { done = true; });
  while (!done) sel.Wait();
}

}  // namespace qb::queryagent
