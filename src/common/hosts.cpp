#include "common/hosts.h"

#include <map>
#include <mutex>
#include <utility>

#include "runtime/go.h"

namespace qb::common {

const std::set<std::string, std::less<>> kLocalHostNames = {"localhost", "127.0.0.1", "0.0.0.0", "%",  "'%'",
                                                            "[::]",      "::1",       "[::1]",   "::", "0"};
const std::set<std::string, std::less<>> kLoopbackHostNames = {"localhost", "127.0.0.1", "::1"};

const re2::RE2& HostPortPattern() {
  static const re2::RE2 re(R"((.*):(\d+))");
  return re;
}

struct HostResolver::State {
  runtime::Clock& clock;
  xnet::Resolver resolve;
  runtime::Chan<std::string> names{kQueueSlots};
  runtime::Signal stop;
  runtime::WaitGroup tasks;
  std::mutex mu;  // guards cache
  std::map<std::string, xnet::IP, std::less<>> cache;

  State(runtime::Clock& c, xnet::Resolver r) : clock(c), resolve(std::move(r)) {}

  void Flush() {
    std::lock_guard<std::mutex> lock(mu);
    cache.clear();
  }

  xnet::IP Look(const std::string& host) {
    runtime::Result<std::vector<std::string>> found = resolve(host);
    if (!found.ok() || found->empty()) return {};
    xnet::IP ip = xnet::GetIP(found->front());
    xnet::IP v4 = xnet::To4(ip);
    return v4.empty() ? ip : v4;
  }
};

HostResolver::HostResolver(runtime::Clock& clock, xnet::Resolver resolve)
    : s_(std::make_shared<State>(clock, std::move(resolve))) {}

HostResolver::~HostResolver() { Stop(); }

void HostResolver::Start() {
  s_->Flush();
  s_->tasks.Add(2);
  runtime::Go("hostCacheFlush", [s = s_] {
    while (s->clock.SleepUntil(s->clock.Mono() + kFlushEvery, &s->stop)) s->Flush();
    s->tasks.Done();
  });
  runtime::Go("hostResolver", [s = s_] {
    while (std::optional<std::string> host = s->names.Recv()) {
      xnet::IP ip = s->Look(*host);
      std::lock_guard<std::mutex> lock(s->mu);
      s->cache[*host] = std::move(ip);
    }
    s->tasks.Done();
  });
}

void HostResolver::Stop() {
  s_->stop.Close();
  s_->names.Close();
  s_->tasks.Wait();
}

runtime::Chan<std::string>& HostResolver::Names() { return s_->names; }

std::optional<xnet::IP> HostResolver::Cached(const std::string& host) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->cache.find(host);
  if (it == s_->cache.end()) return std::nullopt;
  return it->second;
}

void StartHostResolver() {
  // Never destroyed: its tasks live as long as the process.
  static HostResolver* resolver = [] {
    auto* r = new HostResolver();
    r->Start();
    return r;
  }();
  (void)resolver;
}

}  // namespace qb::common
