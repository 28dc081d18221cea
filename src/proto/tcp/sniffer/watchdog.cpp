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
    const Netdevice d = DenormalizeBindings(binds, ipv6, true, name);
    if (d.Binds.empty()) continue;
    out += name + "-";
    for (const auto& b : d.Binds) out += b.String() + "-";
  }
  return out;
}

void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6,
              std::shared_ptr<runtime::Chan<bool>> quit, std::shared_ptr<checkin::State> state,
              std::function<void()> onNoTraffic, WatchdogEnv env) {
  runtime::Clock& clock = env.clock ? *env.clock : runtime::SystemClock();
  if (!env.currentBindings) env.currentBindings = computeCurrentBindings;
  if (!env.nuke) env.nuke = nukeAllSniffers;
  std::atomic<uint32_t>& requestFlag = env.requestFlag ? *env.requestFlag : RequestActivityFlag();
  std::atomic<uint32_t>& responseFlag = env.responseFlag ? *env.responseFlag : ResponseActivityFlag();
  if (!env.exit) env.exit = [](int code) { runtime::ProcessExit(code); };

  bool armed = false;
  runtime::WaitGroup helpers;
  const auto park = [&] {
    if (env.release != nullptr) {
      env.release->Wait();
      return;
    }
    runtime::Signal never;
    never.Wait();
  };
  // Arming starts the exit timer; the 60 s checks stop with the loop.
  const auto arm = [&](runtime::Duration delay) {
    armed = true;
    const runtime::MonoTime deadline = clock.Mono() + delay;
    helpers.Add();
    runtime::Go("watchdog.exit", [&, deadline] {
      if (clock.SleepUntil(deadline, env.release)) env.exit(0);
      helpers.Done();
    });
  };
  const auto nukeAll = [&] {
    helpers.Add();
    runtime::Go("watchdog.nuke", [&] {
      env.nuke();
      helpers.Done();
    });
  };

  try {
    std::string reference = env.currentBindings(devices, binding, ipv6);
    uint32_t unresolved = 0;
    uint32_t inactive = 0;
    log::Debugln("Network watchdog started");
    runtime::MonoTime next = clock.Mono() + kPeriod;
    for (;;) {
      bool quitting = false;
      runtime::Select sel;
      sel.Recv<bool>(
          *quit, [&](bool) { quitting = true; }, [&] { quitting = true; });
      sel.WaitUntil(next, clock);
      if (quitting) {
        log::Debugln("Network watchdog was asked to quit");
        arm(kQuitExitDelay);
        nukeAll();
        park();
        break;
      }
      next += kPeriod;
      if (const auto now = clock.Mono(); next <= now) next = now + kPeriod;

      const std::string current = env.currentBindings(devices, binding, ipv6);
      std::string message;
      const auto changed = [&](const std::string& to) {
        return runtime::Format("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding, ipv6, reference, to);
      };
      if (!reference.empty()) {
        if (current == reference) {
          unresolved = 0;
        } else if (!current.empty()) {
          message = changed(current);
        } else {
          if (unresolved == kUnresolvableChecks - 1) message = changed("unresolvable");
          ++unresolved;
        }
      } else if (current.empty()) {
        if (unresolved == kUnresolvableChecks - 1) message = "Could not resolve bindings";
        ++unresolved;
      } else {
        reference = current;
        unresolved = 0;
      }

      bool noTraffic = false;
      if (onNoTraffic) {
        uint32_t one = 1;
        bool active = responseFlag.compare_exchange_strong(one, 0);
        if (active) {
          one = 1;
          active = requestFlag.compare_exchange_strong(one, 0);
        }
        if (active) {
          if (state) state->Ok();
          inactive = 0;
        } else {
          if (inactive > 0 && state) state->Error("");
          ++inactive;
          if (inactive < kNoTrafficMinutes) log::Debugln("Network watchdog inactivityMinutes =", inactive);
          if (inactive == kNoTrafficMinutes) {
            message = runtime::Format("No sniffer activity in %d minutes, forcing agent exit", inactive);
            noTraffic = true;
          }
        }
      }
      if (message.empty()) continue;

      log::Warnf("%s", message);
      arm(kTriggerExitDelay);
      if (noTraffic) onNoTraffic();
      nukeAll();
      (void)quit->Recv();
      log::Debugln("BreakLoop worked");
      park();
      break;
    }
  } catch (...) {
    // Once an exit is armed a fault must not leave the agent half-stopped.
    if (armed) env.exit(0);
  }
  helpers.Wait();
}

}  // namespace qb::proto::tcp::sniffer
