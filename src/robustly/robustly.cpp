#include "robustly/robustly.h"

#include <chrono>
#include <exception>
#include <optional>

#include "ewma/ewma.h"
#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::robustly {
namespace {

using runtime::Duration;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int Run(const std::function<void()>& fn, const RunOptions* opts, runtime::Clock& clock) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = std::chrono::seconds(1);
  if (opts != nullptr) {
    o = *opts;
    if (o.RateLimit == 0) o.RateLimit = 1;
    if (o.Timeout == Duration(0)) o.Timeout = std::chrono::seconds(1);
    if (!o.Logger) {
      o.Logger = [](const std::string& text) { log::Output(log::Location::Here(), text); };
    }
  }

  std::unique_ptr<ewma::MovingAverage> avg = ewma::NewMovingAverage(Seconds(o.Timeout));
  runtime::MonoTime last = clock.Mono();
  std::optional<runtime::MonoTime> period_start;
  runtime::WallTime period_start_wall;
  bool under_limit = true;
  bool within_timeout = true;
  int count = 0;

  for (;;) {
    try {
      fn();
      return count;
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      ++count;
      runtime::MonoTime now = clock.Mono();
      double elapsed = Seconds(now - last);
      if (elapsed > 0) {
        avg->Add(1 / elapsed);
        if (avg->Value() > o.RateLimit) {
          if (under_limit) {
            period_start = now;
            period_start_wall = clock.Now();
          }
          within_timeout = now < *period_start + o.Timeout;
          under_limit = false;
        } else {
          under_limit = true;
        }
      }
      last = now;
      if (!under_limit && !within_timeout) {
        std::throw_with_nested(runtime::Fault(
            runtime::Format("giving up after %d errors at %.2f/sec since %s", count, avg->Value(), period_start_wall)));
      }
      if (o.PrintStack) {
        o.Logger(runtime::Format("[robustly] %v\n%s", runtime::FaultText(fault), runtime::FaultStack(fault)));
      }
    }
    if (o.RetryDelay > Duration(0)) clock.Sleep(o.RetryDelay);
  }
}

}  // namespace qb::robustly
