#include "core/signals/signals.h"

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::core::signals {

std::string ReportTermination(const ShutdownSettings& s, const qb::signals::Signal& sig, runtime::Clock& clock) {
  runtime::MonoTime deadline = clock.Mono() + kShutdownEventWait;
  // The event task may outlive this call when the API is slow: it owns what
  // it reads.
  auto done = std::make_shared<runtime::Signal>();
  auto client = s.Client;
  std::string message = runtime::Format("%s %s stopped: signal received (%s)", s.Name, s.Version, sig.String());
  runtime::Go("shutdown-event", [done, client, host = s.Host, message, &clock] {
    if (client) checkin::SendShutdownEvent(*client, host, message, clock);
    done->Close();
  });
  std::string status = done->WaitUntil(deadline, clock) ? "[event:sent]" : "[event:timeout]";
  qb::log::Println(s.Name, "version", s.Version, "exiting on", sig.String(), status, "");
  return status;
}

void HandleStandardSignals(ShutdownSettings s) {
  qb::signals::HandleStandardSignals([&s](const qb::signals::Signal& sig) {
    ReportTermination(s, sig);
    if (s.BeforeExit) {
      auto done = std::make_shared<runtime::Signal>();
      runtime::Go("before-exit", [done, f = s.BeforeExit] {
        f();
        done->Close();
      });
      done->WaitUntil(runtime::SystemClock().Mono() + kBeforeExitWait);
    }
    runtime::ProcessExit(0);
  });
}

}  // namespace qb::core::signals
