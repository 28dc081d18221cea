#include "proto/tcp/sniffer/watchdog.h"

#include <algorithm>

#include "log/log.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/select.h"
#include "sys/ps/bindings.h"

namespace qb::proto::tcp::sniffer {

using namespace std::chrono_literals;

namespace {

constexpr runtime::Duration kPeriod = 60s;
constexpr runtime::Duration kTriggerExitDelay = 20s;
constexpr runtime::Duration kQuitExitDelay = 10s;

// watchdogRun is one run of the watchdog: the two checks once a minute, and
// the stop that follows the first check to trip or the driver's quit.
class watchdogRun {
 public:
  watchdogRun(std::vector<std::string> devices, std::string binding, bool ipv6,
              std::shared_ptr<runtime::Chan<bool>> quit, std::shared_ptr<checkin::State> state,
              std::function<void()> onNoTraffic, WatchdogEnv env)
      : devices_(std::move(devices)),
        binding_(std::move(binding)),
        ipv6_(ipv6),
        quit_(std::move(quit)),
        state_(std::move(state)),
        onNoTraffic_(std::move(onNoTraffic)),
        env_(std::move(env)),
        clock_(env_.clock ? *env_.clock : runtime::SystemClock()),
        requestFlag_(env_.requestFlag ? *env_.requestFlag : RequestActivityFlag()),
        responseFlag_(env_.responseFlag ? *env_.responseFlag : ResponseActivityFlag()) {
    if (!env_.currentBindings) env_.currentBindings = computeCurrentBindings;
    if (!env_.nuke) env_.nuke = nukeAllSniffers;
    if (!env_.exit) env_.exit = [](int code) { runtime::ProcessExit(code); };
  }

  void Run() {
    try {
      checkEveryMinute();
    } catch (...) {
      // Once an exit is armed a fault must not leave the agent half-stopped.
      if (armed_) env_.exit(0);
    }
    helpers_.Wait();
  }

 private:
  void checkEveryMinute() {
    reference_ = currentBindings();
    log::Debugln("Network watchdog started");
    runtime::MonoTime next = clock_.Mono() + kPeriod;
    for (;;) {
      if (quitAsked(next)) {
        log::Debugln("Network watchdog was asked to quit");
        arm(kQuitExitDelay);
        nukeAll();
        park();
        return;
      }
      next += kPeriod;
      if (const auto now = clock_.Mono(); next <= now) next = now + kPeriod;

      std::string message = checkBindings();
      const bool noTraffic = onNoTraffic_ && trafficStopped();
      if (noTraffic) message = runtime::Format("No sniffer activity in %d minutes, forcing agent exit", inactive_);
      if (message.empty()) continue;

      log::Warnf("%s", message);
      arm(kTriggerExitDelay);
      if (noTraffic) onNoTraffic_();
      nukeAll();
      (void)quit_->Recv();
      log::Debugln("BreakLoop worked");
      park();
      return;
    }
  }

  // quitAsked waits until `deadline` for the driver's quit (a value or the
  // queue's close).
  bool quitAsked(runtime::MonoTime deadline) {
    bool quitting = false;
    runtime::Select sel;
    sel.Recv<bool>(
        *quit_, [&](bool) { quitting = true; }, [&] { quitting = true; });
    sel.WaitUntil(deadline, clock_);
    return quitting;
  }

  std::string currentBindings() { return env_.currentBindings(devices_, binding_, ipv6_); }

  // checkBindings compares the expansion of the bindings with the reference,
  // the first expansion that resolved: another resolvable one trips at once,
  // none at all only at the kUnresolvableChecks-th check in a row. Gives the
  // message that trips the watchdog, or "".
  std::string checkBindings() {
    const std::string current = currentBindings();
    if (reference_.empty()) {
      if (current.empty()) return unresolvedAgain() ? "Could not resolve bindings" : "";
      reference_ = current;
      unresolved_ = 0;
      return "";
    }
    if (current == reference_) {
      unresolved_ = 0;
      return "";
    }
    if (!current.empty()) return changed(current);
    return unresolvedAgain() ? changed("unresolvable") : "";
  }

  // unresolvedAgain counts a check without a resolvable expansion; true at
  // the kUnresolvableChecks-th in a row.
  bool unresolvedAgain() { return ++unresolved_ == static_cast<uint32_t>(kUnresolvableChecks); }

  std::string changed(const std::string& to) const {
    return runtime::Format("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices_, binding_, ipv6_, reference_, to);
  }

  // trafficStopped takes the activity flags back to 0 and counts the minutes
  // without traffic both ways, reporting on the check-in; true at the
  // kNoTrafficMinutes-th silent minute in a row.
  bool trafficStopped() {
    uint32_t one = 1;
    bool active = responseFlag_.compare_exchange_strong(one, 0);
    if (active) {
      one = 1;
      active = requestFlag_.compare_exchange_strong(one, 0);
    }
    if (active) {
      if (state_) state_->Ok();
      inactive_ = 0;
      return false;
    }
    if (inactive_ > 0 && state_) state_->Error("");
    ++inactive_;
    if (inactive_ < kNoTrafficMinutes) log::Debugln("Network watchdog inactivityMinutes =", inactive_);
    return inactive_ == kNoTrafficMinutes;
  }

  // arm starts the exit timer; the minute checks stop with the loop.
  void arm(runtime::Duration delay) {
    armed_ = true;
    const runtime::MonoTime deadline = clock_.Mono() + delay;
    helpers_.Add();
    runtime::Go("watchdog.exit", [this, deadline] {
      if (clock_.SleepUntil(deadline, env_.release)) env_.exit(0);
      helpers_.Done();
    });
  }

  void nukeAll() {
    helpers_.Add();
    runtime::Go("watchdog.nuke", [this] {
      env_.nuke();
      helpers_.Done();
    });
  }

  // park waits for the armed exit, or for the release of a test.
  void park() {
    if (env_.release != nullptr) {
      env_.release->Wait();
      return;
    }
    runtime::Signal never;
    never.Wait();
  }

  const std::vector<std::string> devices_;
  const std::string binding_;
  const bool ipv6_;
  const std::shared_ptr<runtime::Chan<bool>> quit_;
  const std::shared_ptr<checkin::State> state_;
  const std::function<void()> onNoTraffic_;
  WatchdogEnv env_;
  runtime::Clock& clock_;
  std::atomic<uint32_t>& requestFlag_;
  std::atomic<uint32_t>& responseFlag_;

  std::string reference_;
  uint32_t unresolved_ = 0;
  uint32_t inactive_ = 0;
  bool armed_ = false;
  runtime::WaitGroup helpers_;
};

}  // namespace

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  auto names = NetworkDevices();
  if (!names.ok()) return {};
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding, bool ipv6) {
  const std::vector<std::string> list = getDeviceList(devices);
  const auto parsed = sys::ps::ParseBindings(binding, true);
  if (!parsed) return "";
  const std::string binds = parsed->GetBinds();
  std::string out;
  for (const auto& name : list) {
    const Netdevice d = DenormalizeBindings(binds, {.ipv6 = ipv6, .quiet = true}, name);
    if (d.Binds.empty()) continue;
    out += name + "-";
    for (const auto& b : d.Binds) out += b.String() + "-";
  }
  return out;
}

void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6,
              std::shared_ptr<runtime::Chan<bool>> quit, std::shared_ptr<checkin::State> state,
              std::function<void()> onNoTraffic, WatchdogEnv env) {
  watchdogRun(std::move(devices), std::move(binding), ipv6, std::move(quit), std::move(state), std::move(onNoTraffic),
              std::move(env))
      .Run();
}

}  // namespace qb::proto::tcp::sniffer
