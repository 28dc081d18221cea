#pragma once
// Proxy dialers: the SOCKS5 client (RFC 1928 CONNECT, RFC 1929 user name and
// password), dialers made from a URL or from the environment, and the
// per-host dialer that sends a bypass list to another dialer; and the HTTP
// proxy rule of the environment with its NO_PROXY bypass list.

#include <memory>
#include <string>
#include <vector>

#include "config/parameter_store.h"
#include "runtime/result.h"
#include "xnet/addr.h"
#include "xnet/conn.h"
#include "xnet/dial.h"
#include "xnet/ipnet.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace qb::xnet::proxy {

using xnet::Dialer;

// DefaultDialer reaches SOCKS5 servers and bypassed hosts. It is a plain TCP
// dialer until the network setup installs its direct dialer.
std::shared_ptr<Dialer> DefaultDialer();
void SetDefaultDialer(std::shared_ptr<Dialer> d);

// Auth is the credentials of a proxy URL.
struct Auth {
  std::string User;
  std::string Password;
};

// Socks5 dials through a SOCKS5 proxy at `addr` ("host:port"), reached by
// `forward`. Every Dial opens a new connection to the proxy. The exchange
// with the proxy must end within `exchange_timeout`: an HTTP request that
// waits on a silent proxy cannot be cancelled otherwise.
class Socks5 final : public Dialer {
 public:
  Socks5(Auth auth, std::string addr, std::shared_ptr<Dialer> forward,
         runtime::Duration exchange_timeout = kDialTimeout);
  runtime::Result<ConnPtr> Dial(const std::string& network, const std::string& address) override;
  const std::string& addr() const { return addr_; }

 private:
  std::string user_, password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
  runtime::Duration exchange_timeout_;
};

// FromURL makes the dialer for a "socks" or "socks5" URL; a URL without a
// port gets 1080 (written back into url.host).
runtime::Result<std::shared_ptr<Dialer>> FromURL(URL& url, std::shared_ptr<Dialer> forward);

// FromEnvironment makes the dialer named by SOCKS_SERVER, ALL_PROXY or
// all_proxy (the first that gives one), bypassing NO_PROXY (or no_proxy)
// hosts to the default dialer; the default dialer itself when none is set.
std::shared_ptr<Dialer> FromEnvironment(const config::EnvLookup& env = config::ProcessEnv());

// PerHost sends destinations on its bypass lists to `bypass`, others to `def`.
// Names compare byte for byte and are never resolved.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);
  // AddFromString adds a comma-separated list: CIDR networks, IP literals,
  // "*.zone" suffixes and exact host names.
  void AddFromString(const std::string& text);
  runtime::Result<ConnPtr> Dial(const std::string& network, const std::string& address) override;
  // DialerFor gives the dialer chosen for `host` (no port, no brackets).
  Dialer* DialerFor(const std::string& host) const;

 private:
  std::shared_ptr<Dialer> def_, bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

// EnvProxyRule is the HTTP proxy environment rule: HTTPS_PROXY for https
// requests, HTTP_PROXY for http ones (or their lower-case forms), none for
// hosts matched by NO_PROXY (or no_proxy) and for localhost and loopback
// addresses. A proxy value without a scheme is an http:// one.
ProxyFunc EnvProxyRule(const config::EnvLookup& env = config::ProcessEnv());

}  // namespace qb::xnet::proxy
