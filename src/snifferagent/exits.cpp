#include "snifferagent/exits.h"

#include <vector>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/go.h"

namespace qb::snifferagent {
namespace {

void Exit(const ExitEnv& env, int code) {
  if (env.exit) {
    env.exit(code);
  } else {
    runtime::ProcessExit(code);
  }
}

}  // namespace

void StartExitBackstop(const std::shared_ptr<core::polytick::Ticker>& ticker, const std::string& name,
                       const std::string& version, ExitEnv env) {
  runtime::Go("exitBackstop", [ticker, name, version, env] {
    env.clock->Sleep(kBackstopWait);
    std::vector<std::string> names;
    for (const auto& [sub, dropped] : ticker->DroppedDetails()) {
      if (sub != "ticker") names.push_back(sub);
    }
    if (!names.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, names);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    Exit(env, 0);
  });
}

void StartExtraDeviceSniffer(const std::shared_ptr<core::polytick::Ticker>& ticker, const std::string& device,
                             const std::function<void()>& capture, ExitEnv env) {
  runtime::Go("runExtraDeviceSniffer", [ticker, device, capture, env] {
    std::shared_ptr<core::polytick::Subscriber> dry = ticker->DrySubscribe("sniffer.Run." + device);
    capture();
    dry->Unsubscribe();
    env.clock->Sleep(kExtraDeviceExitWait);
    log::Println("Forcing exit from", device, "sniffer");
    Exit(env, 0);
  });
}

}  // namespace qb::snifferagent
