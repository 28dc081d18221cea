#include "core/uptime/uptime.h"

#include "core/polytick/timer.h"
#include "runtime/go.h"

namespace qb::core::uptime {
namespace {

constinit Counter process;

}  // namespace

void Counter::Start(runtime::Clock& clock) {
  runtime::Go("uptime", [this, &clock] {
    polytick::Timer timer(std::chrono::seconds(1), clock);
    timer.Wait();  // the first tick only starts the count
    for (;;) {
      timer.Wait();
      seconds_.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

uint32_t uptimeSeconds() { return process.Seconds(); }

void Start(runtime::Clock& clock) { process.Start(clock); }

}  // namespace qb::core::uptime
