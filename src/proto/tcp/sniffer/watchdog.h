#pragma once
// The capture watchdog: once a minute it checks that the bindings still
// expand to the same addresses and that traffic flows both ways; when not,
// it stops every sniffer and arms the process exit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkin/checkin.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace qb::proto::tcp::sniffer {

// WatchdogEnv is what the watchdog acts on; empty members take the
// process's own (the system clock, the real expansion, nukeAllSniffers,
// the sniffers' activity flags, ProcessExit). Tests replace them.
struct WatchdogEnv {
  runtime::Clock* clock = nullptr;
  std::function<std::string(const std::vector<std::string>&, const std::string&, bool)> currentBindings;
  std::function<void()> nuke;
  std::atomic<uint32_t>* requestFlag = nullptr;
  std::atomic<uint32_t>* responseFlag = nullptr;
  std::function<void(int)> exit;
  // When set, closing it ends a parked watchdog and cancels its exit timers
  // (the watchdog then returns once its helper tasks are done).
  runtime::Signal* release = nullptr;
};

inline constexpr uint32_t kNoTrafficMinutes = 61;
inline constexpr int kUnresolvableChecks = 15;

// Watchdog runs the checks on the calling task until the process ends.
// `quit` is closed (or sent to) by the driver once the capture has ended;
// the traffic check reports on `state` (the "Pcap" check-in).
void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6,
              std::shared_ptr<runtime::Chan<bool>> quit, std::shared_ptr<checkin::State> state,
              std::function<void()> onNoTraffic, WatchdogEnv env = {});

// computeCurrentBindings: "dev-addr:port-addr:port-" for every device that
// carries a binding after expansion (quiet, without the loopback hook);
// empty when the binding text does not parse or resolve.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding, bool ipv6);

// getDeviceList: `devices` when not empty, else the monitored devices in
// byte order.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

}  // namespace qb::proto::tcp::sniffer
