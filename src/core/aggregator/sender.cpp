#include "core/aggregator/sender.h"

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/result.h"

namespace qb::core::aggregator {

using runtime::Clock;
using runtime::Duration;
using runtime::MonoTime;
using telemetry::Observation;
using telemetry::Sample;

namespace {

// CountPoint adds the point that counts the Sample's other points.
class CountPoint {
 public:
  explicit CountPoint(const std::string& agent)
      : name_(agent.empty() ? "" : "agents." + telemetry::ScrubMetricNameComponent(agent) + ".metrics_sent.count") {}

  void AddTo(Sample& s) const {
    if (name_.empty() || s.Points.empty()) return;
    const double n = static_cast<double>(s.Points.size());
    s.Points[name_] = telemetry::Specimen{name_, n, 'c'};
  }

 private:
  std::string name_;
};

// FailureLines lets one failure line through per more than kFailureLineGap.
class FailureLines {
 public:
  explicit FailureLines(Clock& clock) : clock_(clock) {}

  bool Allow() {
    const MonoTime now = clock_.Mono();
    if (written_ && now - last_ <= kFailureLineGap) return false;
    written_ = true;
    last_ = now;
    return true;
  }

 private:
  Clock& clock_;
  bool written_ = false;  // the first failure always gets its line
  MonoTime last_{};
};

// WallSecond is the current Unix second and the nanosecond within it, read
// at one instant.
struct WallSecond {
  explicit WallSecond(Clock& clock) {
    const int64_t ns = clock.Now().time_since_epoch().count();
    second = static_cast<ts::Ts>(ns / 1'000'000'000);
    nanosecond = ns % 1'000'000'000;
  }
  ts::Ts second;
  int64_t nanosecond;
};

// binarySender writes Samples as binbuf packets and holds those of the
// current second for paced release.
class binarySender {
 public:
  binarySender(log::Logger& logger, Client& client, Clock& clock)
      : logger_(logger), client_(client), failures_(clock) {}

  void Hold(Sample s) { pendingSamples_.push_back(std::move(s)); }

  // releaseHeld sends the head of the hold queue, or all of it when forced.
  void releaseHeld(bool force) {
    while (!pendingSamples_.empty()) {
      Sample s = std::move(pendingSamples_.front());
      pendingSamples_.pop_front();
      sendSample(s);
      if (!force) return;
    }
  }

  void sendSample(const Sample& s) {
    obs_ = telemetry::GetObservations(s);
    // A name the length byte cannot describe is left out; the rest of the
    // Sample still goes.
    std::erase_if(obs_, [](const Observation& o) {
      if (o.Name.size() <= kBinbufMaxName) return false;
      qb::log::Debugf("aggregator: point %q left out: its name has %d bytes, more than %d", o.Name, o.Name.size(),
                      kBinbufMaxName);
      return true;
    });
    std::span<const Observation> rest(obs_);
    while (!rest.empty()) {
      const Packed p = encodeObservationsBinbuf(rest, buf_);
      if (p.count == 0) {
        if (failures_.Allow()) logger_.Println("encodeObservationsBinbuf returned 0");
        return;
      }
      const xnet::IoResult w = client_.Write(buf_.data(), p.length);
      if (!w.ok() || w.n != p.length) {
        if (failures_.Allow()) {
          logger_.Printf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", p.count, p.length, w.n,
                         runtime::ErrorText(w.err));
        }
        client_.Reset();
      }
      rest = rest.subspan(p.count);
    }
  }

 private:
  log::Logger& logger_;
  Client& client_;
  FailureLines failures_;
  std::array<uint8_t, kMaxDatagram> buf_{};
  std::vector<Observation> obs_;
  std::deque<Sample> pendingSamples_;
};

// withClient runs a sender body on a fresh client for `address`, closes the
// client on every way out and then, when the body returned, signals `done`.
// A fault sends no signal: the supervisor restarts the task, and the run
// that drains the queue signals; a stale signal would let shutdown go on
// while Samples are still being sent.
void withClient(DoneQueue* done, const std::string& address, log::Logger& logger,
                const std::function<void(Client&)>& body) {
  auto client = NewClient("auto", address);
  if (!client) logger.Fatalln("unable to create client for", address, ":", client.error());
  {
    struct Closer {
      Client& c;
      ~Closer() { (void)c.Close(); }
    } closer{**client};
    body(**client);
  }
  if (done == nullptr) return;
  try {
    done->Send(true);
  } catch (const runtime::QueueClosed&) {
    // Nobody waits any more.
  }
}

}  // namespace

Duration pacingStartDelay(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pick(0, kPacingTick.count() - 1);
  return Duration(pick(rng));
}

void sendGobsToAggregatorPacket(telemetry::StatsQueue& stats, log::Logger& logger, Client& client,
                                const std::string& agent, const SenderOptions& opts) {
  Clock& clock = *opts.clock;
  const CountPoint count(agent);
  binarySender sender(logger, client, clock);

  const uint64_t seed = opts.seed != 0 ? opts.seed : static_cast<uint64_t>(clock.Now().time_since_epoch().count());
  clock.Sleep(pacingStartDelay(seed));
  MonoTime tick = clock.Mono() + kPacingTick;

  for (;;) {
    runtime::RecvResult<Sample> r = stats.RecvUntil(tick, clock);
    if (r.closed()) {
      sender.releaseHeld(true);
      return;
    }
    if (r.ok()) {
      Sample s = std::move(*r.value);
      count.AddTo(s);
      const WallSecond now(clock);
      if (s.Timestamp < now.second) {
        sender.sendSample(s);
      } else if (now.nanosecond < kHoldUntilNs) {
        sender.Hold(std::move(s));
      } else {
        sender.releaseHeld(true);
        sender.sendSample(s);
      }
      continue;
    }
    // A tick. Ticks missed while a Sample was handled are skipped.
    const int64_t ns = WallSecond(clock).nanosecond;
    if (ns > kHoldUntilNs) {
      sender.releaseHeld(true);
    } else if (ns > kReleaseFromNs) {
      sender.releaseHeld(false);
    }
    const MonoTime now = clock.Mono();
    while (tick <= now) tick += kPacingTick;
  }
}

void sendLinesToAggregator(telemetry::StatsQueue& stats, log::Logger& logger, Client& client, const std::string& agent,
                           const SenderOptions& opts) {
  const CountPoint count(agent);
  FailureLines failures(*opts.clock);
  std::string buf;
  buf.reserve(2 * kMaxDatagram);
  while (std::optional<Sample> s = stats.Recv()) {
    if (s->Points.empty()) continue;
    count.AddTo(*s);
    buf.clear();
    for (const Observation& o : telemetry::GetObservations(*s)) {
      encodeObservation(o.Host, o.Name, o.Value, o.Type, buf);
      if (buf.size() >= kMaxDatagram) {
        // Only the last write of a Sample is judged.
        (void)client.Write(buf.data(), buf.size());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    if (buf.empty()) continue;
    const xnet::IoResult w = client.Write(buf.data(), buf.size());
    if (!w.ok() && failures.Allow()) logger.Printf("error sending message to aggregator: %s", w.err.error());
  }
}

void SendGobsToAggregator(telemetry::StatsQueue& stats, DoneQueue* done, const std::string& address,
                          const std::string& agent, log::Logger& logger, const SenderOptions& opts) {
  withClient(done, address, logger,
             [&](Client& client) { sendGobsToAggregatorPacket(stats, logger, client, agent, opts); });
}

void SendToAggregator(telemetry::StatsQueue& stats, DoneQueue* done, const std::string& address,
                      const std::string& agent, log::Logger& logger, const SenderOptions& opts) {
  withClient(done, address, logger, [&](Client& client) { sendLinesToAggregator(stats, logger, client, agent, opts); });
}

}  // namespace qb::core::aggregator
