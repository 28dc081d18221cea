#include "xnet/proxy/proxy.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "config/text.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "xnet/ipnet.h"

namespace qb::xnet::proxy {

using runtime::Error;
using runtime::Result;

namespace {

// PlainDialer is the default dialer before the network setup: TCP with the
// platform's default, i.e. the fixed dial time-out and no read/write one.
class PlainDialer final : public Dialer {
 public:
  Result<ConnPtr> Dial(const std::string& network, const std::string& address) override {
    return xnet::Dial(nullptr, network, address, kDialTimeout, runtime::Duration(0));
  }
};

std::mutex default_mu;
std::shared_ptr<Dialer>& DefaultSlot() {
  static std::shared_ptr<Dialer> d = std::make_shared<PlainDialer>();
  return d;
}

constexpr std::array<const char*, 9> kReplyTexts = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// ReadFull reads exactly n bytes. A stream that ends before the first byte
// is "EOF", one that ends in the middle "unexpected EOF".
runtime::Status ReadFull(Conn& c, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(buf + got, n - got);
    got += r.n;
    if (!r.ok()) {
      if (got >= n) break;
      if (r.err.error().IsEof() && got > 0) return Error("unexpected EOF");
      return r.err;
    }
  }
  return {};
}

// ParsePort reads a decimal integer with an optional sign; one that does not
// fit 64 bits fails like a non-number, the range is the caller's check.
bool ParsePort(const std::string& text, int64_t* port) {
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const int d = text[i] - '0';
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *port = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace

std::shared_ptr<Dialer> DefaultDialer() {
  std::lock_guard<std::mutex> g(default_mu);
  return DefaultSlot();
}

void SetDefaultDialer(std::shared_ptr<Dialer> d) {
  std::lock_guard<std::mutex> g(default_mu);
  DefaultSlot() = std::move(d);
}

Socks5::Socks5(Auth auth, std::string addr, std::shared_ptr<Dialer> forward, runtime::Duration exchange_timeout)
    : user_(std::move(auth.User)),
      password_(std::move(auth.Password)),
      addr_(std::move(addr)),
      forward_(std::move(forward)),
      exchange_timeout_(exchange_timeout) {}

Result<ConnPtr> Socks5::Dial(const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  auto dialed = forward_->Dial(network_, addr_);
  if (!dialed) return dialed.error();
  ConnPtr conn = std::move(*dialed);
  // Every failure from here on closes the connection to the proxy.
  auto failWith = [&](Error e) -> Result<ConnPtr> {
    (void)conn->Close();
    return e;
  };
  auto fail = [&](std::string msg) { return failWith(Error(std::move(msg))); };
  (void)conn->SetDeadline(runtime::SystemClock().Mono() + exchange_timeout_);
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().message());
  const auto& [host, port_text] = *hp;
  int64_t port = 0;
  if (!ParsePort(port_text, &port)) return fail("proxy: failed to parse port number: " + port_text);
  if (port < 1 || port > 0xffff) return fail("proxy: port number out of range: " + port_text);

  const std::string at = "SOCKS5 proxy at " + addr_;
  std::vector<uint8_t> buf;
  const bool auth = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  if (auth) {
    buf = {5, 2, 0, 2};
  } else {
    buf = {5, 1, 0};
  }
  if (IoResult w = conn->Write(buf.data(), buf.size()); !w.ok()) {
    return failWith(w.err.error().Wrapped("proxy: failed to write greeting to " + at + ": "));
  }
  uint8_t reply[4];
  if (auto r = ReadFull(*conn, reply, 2); !r.ok()) {
    return failWith(r.error().Wrapped("proxy: failed to read greeting from " + at + ": "));
  }
  if (reply[0] != 5) return fail("proxy: " + at + " has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == 0xff) return fail("proxy: " + at + " requires authentication");
  if (reply[1] == 2) {
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (IoResult w = conn->Write(buf.data(), buf.size()); !w.ok()) {
      return failWith(w.err.error().Wrapped("proxy: failed to write authentication request to " + at + ": "));
    }
    if (auto r = ReadFull(*conn, reply, 2); !r.ok()) {
      return failWith(r.error().Wrapped("proxy: failed to read authentication reply from " + at + ": "));
    }
    if (reply[1] != 0) return fail("proxy: " + at + " rejected username/password");
  }

  buf = {5, 1, 0};
  const IP ip = ParseIPLiteral(host);
  if (IP v4 = To4(ip); !v4.empty()) {
    buf.push_back(1);
    buf.insert(buf.end(), v4.begin(), v4.end());
  } else if (!ip.empty()) {
    buf.push_back(4);
    buf.insert(buf.end(), ip.begin(), ip.end());
  } else {
    if (host.size() > 255) return fail("proxy: destination hostname too long: " + host);
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (IoResult w = conn->Write(buf.data(), buf.size()); !w.ok()) {
    return failWith(w.err.error().Wrapped("proxy: failed to write connect request to " + at + ": "));
  }
  if (auto r = ReadFull(*conn, reply, 4); !r.ok()) {
    return failWith(r.error().Wrapped("proxy: failed to read connect reply from " + at + ": "));
  }
  const char* why = reply[1] < kReplyTexts.size() ? kReplyTexts[reply[1]] : "unknown error";
  if (*why != '\0') return fail("proxy: " + at + " failed to connect: " + why);

  size_t skip = 0;
  switch (reply[3]) {
    case 1:
      skip = 4;
      break;
    case 4:
      skip = 16;
      break;
    case 3: {
      uint8_t len = 0;
      if (auto r = ReadFull(*conn, &len, 1); !r.ok()) {
        return failWith(r.error().Wrapped("proxy: failed to read domain length from " + at + ": "));
      }
      skip = len;
      break;
    }
    default:
      return fail("proxy: got unknown address type " + std::to_string(reply[3]) + " from " + at);
  }
  uint8_t bound[255 + 2];
  if (auto r = ReadFull(*conn, bound, skip); !r.ok()) {
    return failWith(r.error().Wrapped("proxy: failed to read address from " + at + ": "));
  }
  if (auto r = ReadFull(*conn, bound, 2); !r.ok()) {
    return failWith(r.error().Wrapped("proxy: failed to read port from " + at + ": "));
  }
  (void)conn->SetDeadline(kNoDeadline);
  return conn;
}

Result<std::shared_ptr<Dialer>> FromURL(URL& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return Error("proxy: invalid URL");
  Auth auth;
  if (url.user) {
    auth.User = url.user->username;
    auth.Password = url.user->password.value_or("");
  }
  auto hp = SplitHostPort(url.host);
  if (!hp) {
    hp = SplitHostPort(url.host + ":1080");
    if (!hp) return Error("proxy: invalid Host " + url.host);
    url.host += ":1080";
  }
  int64_t port = 0;
  if (!ParsePort(hp->second, &port) || hp->second[0] == '+' || hp->second[0] == '-' || port < 1 || port > 65535) {
    return Error("proxy: invalid port in " + url.host);
  }
  if (url.scheme == "socks" || url.scheme == "socks5") {
    return std::shared_ptr<Dialer>(std::make_shared<Socks5>(std::move(auth), url.host, std::move(forward)));
  }
  return Error("proxy: unknown scheme: " + url.scheme);
}

namespace {

// FirstSet is the value of `upper`, or of `lower` when that is unset or empty.
std::string FirstSet(const config::EnvLookup& env, const char* upper, const char* lower) {
  std::string v = env(upper).value_or("");
  if (v.empty()) v = env(lower).value_or("");
  return v;
}

std::shared_ptr<Dialer> FromVariable(const config::EnvLookup& env, const std::string& name) {
  const auto value = env(name);
  if (!value || value->empty()) return nullptr;
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "socks://" + text;
  auto url = ParseDialURL(text);
  if (!url) return nullptr;
  auto d = FromURL(*url, DefaultDialer());
  if (!d) return nullptr;
  const std::string bypass = FirstSet(env, "NO_PROXY", "no_proxy");
  if (bypass.empty()) return *d;
  auto per = std::make_shared<PerHost>(*d, DefaultDialer());
  per->AddFromString(bypass);
  return per;
}

}  // namespace

std::shared_ptr<Dialer> FromEnvironment(const config::EnvLookup& env) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = FromVariable(env, name)) return d;
  }
  return DefaultDialer();
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

void PerHost::AddFromString(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + start, end - start);
    start = end + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = ParseCIDR(entry)) bypass_networks_.push_back(std::move(*n));
      continue;
    }
    if (IP ip = ParseIPLiteral(entry); !ip.empty()) {
      bypass_ips_.push_back(std::move(ip));
      continue;
    }
    if (entry.substr(0, 2) == "*.") {
      std::string zone(entry.substr(1));
      if (!zone.empty() && zone.back() == '.') zone.pop_back();
      if (zone.empty() || zone[0] != '.') zone.insert(zone.begin(), '.');
      bypass_zones_.push_back(std::move(zone));
      continue;
    }
    std::string host(entry);
    if (!host.empty() && host.back() == '.') host.pop_back();
    bypass_hosts_.push_back(std::move(host));
  }
}

Dialer* PerHost::DialerFor(const std::string& host) const {
  if (IP ip = ParseIPLiteral(host); !ip.empty()) {
    for (const auto& n : bypass_networks_) {
      if (n.Contains(ip)) return bypass_.get();
    }
    for (const auto& b : bypass_ips_) {
      if (SameIP(b, ip)) return bypass_.get();
    }
    return def_.get();
  }
  for (const auto& zone : bypass_zones_) {
    if (host.size() >= zone.size() && host.compare(host.size() - zone.size(), zone.size(), zone) == 0) {
      return bypass_.get();
    }
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_.get();
  }
  return def_.get();
}

Result<ConnPtr> PerHost::Dial(const std::string& network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return DialerFor(hp->first)->Dial(network, address);
}

namespace {

using runtime::Lower;

// NoProxy is the bypass list of the HTTP proxy environment rule.
class NoProxy {
 public:
  explicit NoProxy(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      std::string p = Lower(text.substr(start, end - start));
      start = end + 1;
      p.erase(0, p.find_first_not_of(" \t"));
      p.erase(p.find_last_not_of(" \t") + 1);
      if (p.empty()) continue;
      if (p == "*") {
        all_ = true;
        return;
      }
      if (auto n = ParseCIDR(p)) {
        nets_.push_back(std::move(*n));
        continue;
      }
      std::string port;
      if (auto hp = SplitHostPort(p)) {
        if (hp->first.empty()) continue;
        p = hp->first;
        port = hp->second;
      }
      if (IP ip = ParseIPLiteral(p); !ip.empty()) {
        ips_.push_back({std::move(ip), port});
        continue;
      }
      if (p.substr(0, 2) == "*.") p.erase(0, 1);
      bool match_host = false;
      if (p[0] != '.') {
        match_host = true;
        p.insert(p.begin(), '.');
      }
      domains_.push_back({p, port, match_host});
    }
  }

  // UseProxy: whether a request to host (lower case) and port goes through the proxy.
  bool UseProxy(const std::string& host, const std::string& port) const {
    if (host.empty()) return true;
    if (host == "localhost") return false;
    const IP ip = ParseIPLiteral(host);
    if (!ip.empty() && IsLoopback(ip)) return false;
    if (all_) return false;
    if (!ip.empty()) {
      for (const auto& n : nets_) {
        if (n.Contains(ip)) return false;
      }
      for (const auto& m : ips_) {
        if ((m.port.empty() || m.port == port) && SameIP(m.ip, ip)) {
          return false;
        }
      }
      return true;
    }
    for (const auto& d : domains_) {
      const bool suffix =
          host.size() >= d.host.size() && host.compare(host.size() - d.host.size(), d.host.size(), d.host) == 0;
      if (suffix || (d.match_host && host == d.host.substr(1))) {
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }

 private:
  struct IPMatch {
    IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;
    std::string port;
    bool match_host;
  };
  bool all_ = false;
  std::vector<IPNet> nets_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace

ProxyFunc EnvProxyRule(const config::EnvLookup& env) {
  const std::string http = FirstSet(env, "HTTP_PROXY", "http_proxy");
  const std::string https = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  auto no_proxy = std::make_shared<NoProxy>(FirstSet(env, "NO_PROXY", "no_proxy"));
  return [http, https, no_proxy](const URL& req) -> Result<std::optional<URL>> {
    const std::string& p = req.scheme == "https" ? https : req.scheme == "http" ? http : std::string();
    if (p.empty()) return std::optional<URL>();
    std::string port = req.Port();
    if (port.empty()) port = DefaultPort(req.scheme);
    if (!no_proxy->UseProxy(Lower(req.Hostname()), port)) return std::optional<URL>();
    auto u = ParseDialURL(p);
    // A value without a scheme is an HTTP proxy's; one with a scheme that
    // does not parse is no proxy, not a host named as its scheme.
    if (u ? u->scheme.empty() || u->host.empty() : !config::HasURLScheme(p)) {
      auto with_scheme = ParseDialURL("http://" + p);
      if (with_scheme) {
        u = std::move(with_scheme);
      } else if (u) {
        u = with_scheme.error();
      }
    }
    if (!u) {
      return Error("invalid proxy address " + runtime::Quote(config::RedactURLOption(p)) + ": " + u.error().message());
    }
    return std::optional<URL>(std::move(*u));
  };
}

}  // namespace qb::xnet::proxy
