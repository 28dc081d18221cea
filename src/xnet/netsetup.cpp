#include "xnet/netsetup.h"

#include <memory>
#include <optional>
#include <string>

#include "xnet/dial.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace qb::xnet {

using runtime::Duration;
using runtime::Error;
using runtime::Result;
using runtime::Status;

Status NetSetup(const NetOptions& o, const config::EnvLookup& env) {
  TransportSettings s;
  s.skip_verify = o.skip_certs;
  HostStoreFromEnv(s, env);
  s.dial = [](runtime::Signal* cancel, const std::string& network, const std::string& address) {
    return Dial(cancel, network, address, kDialTimeout, Duration(RWTimeout().load()));
  };
  // The direct dialer serves the proxy dialers whatever the outcome below.
  auto direct = std::make_shared<TimeoutCapableDialer>(kDialTimeout, &RWTimeout());
  proxy::SetDefaultDialer(direct);

  auto via = [](const std::shared_ptr<Dialer>& d) {
    return [d](runtime::Signal*, const std::string& network, const std::string& address) {
      return d->Dial(network, address);
    };
  };
  if (o.proxy_uri == "auto") {
    std::shared_ptr<Dialer> d = proxy::FromEnvironment(env);
    if (d == proxy::DefaultDialer()) {
      s.proxy = proxy::EnvProxyRule(env);
    } else {
      s.dial = via(d);
    }
  } else if (!o.proxy_uri.empty()) {
    auto u = ParseDialURL(o.proxy_uri);
    if (!u) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      s.proxy = [fixed = *u](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>(fixed); };
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(*u, direct);
      if (!d) return d.error();
      s.dial = via(*d);
    } else {
      return Error("unknown scheme " + u->scheme);
    }
  }
  if (o.override_os_certs) {
    // Parsing the bundle's certificates is many times the rest of start-up,
    // so it waits for the first request; then it is loaded once per process
    // and every later setup shares that pool.
    s.root_cas_source = []() -> const std::string& {
      static const std::string roots = LoadCaRootCerts(EmbeddedRootBundle());
      return roots;
    };
  }
  SetDefaultTransport(std::make_shared<LogTransport>(std::move(s)));
  return {};
}

}  // namespace qb::xnet
