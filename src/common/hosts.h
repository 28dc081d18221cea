#pragma once
// Host names as peer agents report them: a resolver that caches the address
// of each name it is given, the spellings of the local host, and the
// host:port pattern. The agent starts the resolver but gives it no names.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <re2/re2.h>

#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"
#include "xnet/addr.h"

namespace qb::common {

// kLocalHostNames are every spelling of "this host" a peer may report,
// wildcards included; kLoopbackHostNames only the loopback ones.
extern const std::set<std::string, std::less<>> kLocalHostNames;
extern const std::set<std::string, std::less<>> kLoopbackHostNames;

// HostPortPattern is "(.*):(\d+)": a host and a port.
const re2::RE2& HostPortPattern();

// HostResolver looks up the host names put on its queue and caches one
// address per name: the IPv4 form when the address has one, the address as
// found otherwise, none when the look-up fails. The cache is emptied every
// 30 minutes.
class HostResolver {
 public:
  static constexpr size_t kQueueSlots = 256;
  static constexpr runtime::Duration kFlushEvery = std::chrono::minutes(30);

  explicit HostResolver(runtime::Clock& clock = runtime::SystemClock(), xnet::Resolver resolve = xnet::SystemResolver);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Start empties the cache and starts the flush task and the look-up task.
  void Start();
  // Stop ends both tasks and waits for them.
  void Stop();

  // Names is the look-up queue.
  runtime::Chan<std::string>& Names();
  // Cached is the cached address of `host` (empty for a failed look-up),
  // nullopt when the name is not in the cache.
  std::optional<xnet::IP> Cached(const std::string& host);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// StartHostResolver starts the process's resolver, once.
void StartHostResolver();

}  // namespace qb::common
