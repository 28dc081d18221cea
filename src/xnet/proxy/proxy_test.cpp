#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <map>

#include "runtime/text.h"
#include "support/loopback.h"

namespace qb::xnet::proxy {
namespace {

using runtime::Error;
using runtime::Result;
using runtime::Status;
namespace t = qb::test;

// ScriptConn plays a proxy from a script: reads give the scripted reply
// bytes and then the end of the stream; writes are recorded.
class ScriptConn final : public Conn {
 public:
  ScriptConn(std::string replies, std::string* written, bool* closed)
      : in_(std::move(replies)), out_(written), closed_(closed) {}
  Status Close() override {
    *closed_ = true;
    return {};
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  IoResult Read(void* buf, size_t n) override {
    if (pos_ == in_.size()) return {0, Error::Eof()};
    const size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  Status SetDeadline(runtime::MonoTime) override { return {}; }
  Status SetReadDeadline(runtime::MonoTime) override { return {}; }
  Status SetWriteDeadline(runtime::MonoTime) override { return {}; }
  IoResult Write(const void* buf, size_t n) override {
    out_->append(static_cast<const char*>(buf), n);
    return {n, {}};
  }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string* out_;
  bool* closed_;
};

// ScriptDialer hands out ScriptConns and records what it was asked to dial.
class ScriptDialer final : public Dialer {
 public:
  explicit ScriptDialer(std::string replies = "") : replies_(std::move(replies)) {}
  Result<ConnPtr> Dial(const std::string& network, const std::string& address) override {
    dials.push_back(network + " " + address);
    return ConnPtr(std::make_unique<ScriptConn>(replies_, &written, &closed));
  }
  std::vector<std::string> dials;
  std::string written;
  bool closed = false;

 private:
  std::string replies_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kNoAuth = Bytes({5, 0});
const std::string kGranted = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

struct SocksCase {
  std::string name;
  Auth auth;
  std::string dest;
  std::string replies;
  std::string want_written;  // exact bytes sent to the proxy
  std::string want_error;    // "" = success
};

TEST(Socks5, ExchangeBytesAndErrors) {
  const std::string at = "SOCKS5 proxy at px:1080";
  const std::string user256(256, 'u');
  const std::vector<SocksCase> cases = {
      {"ipv4 no auth",
       {},
       "10.1.2.3:443",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"user and password",
       {"u", "p"},
       "10.1.2.3:443",
       Bytes({5, 2}) + Bytes({1, 0}) + kGranted,
       Bytes({5, 2, 0, 2}) + Bytes({1, 1, 'u', 1, 'p'}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"user of 256 bytes offers no auth",
       {user256, "p"},
       "10.1.2.3:443",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"proxy picks no auth despite credentials",
       {"u", "p"},
       "10.1.2.3:80",
       kNoAuth + kGranted,
       Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
       ""},
      {"ipv6 destination",
       {},
       "[fd00::1]:80",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       ""},
      {"ipv4-mapped destination is sent as ipv4",
       {},
       "[::ffff:10.1.2.3]:80",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
       ""},
      {"name is left to the proxy",
       {},
       "db.example:9042",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 10}) + "db.example" + Bytes({0x23, 0x52}),
       ""},
      {"bound name of length 0",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 0, 0, 3, 0, 0, 0}),
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"reply code 5",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 5, 0, 1}),
       "",
       "proxy: " + at + " failed to connect: connection refused"},
      {"reply code 9",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 9, 0, 1}),
       "",
       "proxy: " + at + " failed to connect: unknown error"},
      {"address type 2",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 0, 0, 2}),
       "",
       "proxy: got unknown address type 2 from " + at},
      {"closed before greeting", {}, "10.1.2.3:443", "", "", "proxy: failed to read greeting from " + at + ": EOF"},
      {"closed inside greeting",
       {},
       "10.1.2.3:443",
       Bytes({5}),
       "",
       "proxy: failed to read greeting from " + at + ": unexpected EOF"},
      {"wrong version", {}, "10.1.2.3:443", Bytes({4, 0}), "", "proxy: " + at + " has unexpected version 4"},
      {"auth required", {}, "10.1.2.3:443", Bytes({5, 255}), "", "proxy: " + at + " requires authentication"},
      {"credentials refused",
       {"u", "p"},
       "10.1.2.3:443",
       Bytes({5, 2, 1, 1}),
       "",
       "proxy: " + at + " rejected username/password"},
      {"bound address cut short",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 0, 0, 1, 1, 2}),
       "",
       "proxy: failed to read address from " + at + ": unexpected EOF"},
      {"bound port missing",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 0, 0, 1, 1, 2, 3, 4}),
       "",
       "proxy: failed to read port from " + at + ": EOF"},
      {"port 0", {}, "10.1.2.3:0", "", "", "proxy: port number out of range: 0"},
      {"port not a number", {}, "10.1.2.3:https", "", "", "proxy: failed to parse port number: https"},
      {"port a large number", {}, "10.1.2.3:99999999999", "", "", "proxy: port number out of range: 99999999999"},
      {"port past 64 bits",
       {},
       "10.1.2.3:99999999999999999999",
       "",
       "",
       "proxy: failed to parse port number: 99999999999999999999"},
      {"port with leading zeros",
       {},
       "10.1.2.3:0000443",
       kNoAuth + kGranted,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"auth reply version not looked at",
       {"u", "p"},
       "10.1.2.3:443",
       Bytes({5, 2}) + Bytes({7, 0}) + kGranted,
       Bytes({5, 2, 0, 2}) + Bytes({1, 1, 'u', 1, 'p'}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"other method goes on without auth",
       {"u", "p"},
       "10.1.2.3:443",
       Bytes({5, 1}) + kGranted,
       Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"reply version and reserved byte not looked at",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({4, 0, 9, 4}) + std::string(16, '\0') + Bytes({0, 0}),
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187}),
       ""},
      {"closed inside the auth reply",
       {"u", "p"},
       "10.1.2.3:443",
       Bytes({5, 2, 1}),
       "",
       "proxy: failed to read authentication reply from " + at + ": unexpected EOF"},
      {"closed before the connect reply",
       {},
       "10.1.2.3:443",
       kNoAuth,
       "",
       "proxy: failed to read connect reply from " + at + ": EOF"},
      {"closed before the bound name length",
       {},
       "10.1.2.3:443",
       kNoAuth + Bytes({5, 0, 0, 3}),
       "",
       "proxy: failed to read domain length from " + at + ": EOF"},
      {"name too long",
       {},
       std::string(256, 'h') + ":80",
       kNoAuth,
       Bytes({5, 1, 0}),
       "proxy: destination hostname too long: " + std::string(256, 'h')},
      {"no port", {}, "10.1.2.3", "", "", "address 10.1.2.3: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fwd = std::make_shared<ScriptDialer>(c.replies);
    Socks5 d(c.auth, "px:1080", fwd);
    auto conn = d.Dial("tcp", c.dest);
    ASSERT_EQ(fwd->dials, std::vector<std::string>{"tcp px:1080"});
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      EXPECT_FALSE(fwd->closed);
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message(), c.want_error);
      EXPECT_TRUE(fwd->closed) << "the connection to the proxy is closed on failure";
    }
    if (!c.want_written.empty() || c.want_error.empty()) {
      EXPECT_EQ(fwd->written, c.want_written);
    }
  }
}

TEST(Socks5, UdpIsRefusedWithoutDialing) {
  auto fwd = std::make_shared<ScriptDialer>();
  Socks5 d({}, "px:1080", fwd);
  auto conn = d.Dial("udp", "10.1.2.3:53");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_TRUE(fwd->dials.empty());
}

TEST(Socks5, SilentProxyTimesOut) {
  t::Listener silent([](int fd) {
    char buf[64];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  Socks5 d({}, silent.addr(), DefaultDialer(), std::chrono::milliseconds(100));
  auto conn = d.Dial("tcp", "10.1.2.3:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(
      conn.error().message().rfind("proxy: failed to read greeting from SOCKS5 proxy at " + silent.addr() + ": ", 0),
      0u);
  EXPECT_TRUE(conn.error().IsTimeout()) << conn.error().message();
}

// EchoOnce answers the first line it reads with "echo:" and the line.
void EchoOnce(int fd) {
  std::string line;
  char c;
  while (line.size() < 256 && recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  (void)qb::runtime::WriteAll(fd, "echo:" + line + "\n");
}

std::string RoundTripLine(Conn& c, const std::string& line) {
  std::string msg = line + "\n";
  EXPECT_TRUE(c.Write(msg.data(), msg.size()).ok());
  std::string got;
  char ch;
  for (int i = 0; i < 256; ++i) {
    IoResult r = c.Read(&ch, 1);
    if (!r.ok() || ch == '\n') break;
    got.push_back(ch);
  }
  return got;
}

bool LocalhostHasIPv6() {
  auto r = SystemResolver("localhost");
  if (!r.ok()) return true;
  for (const auto& a : *r) {
    if (a.find(':') != std::string::npos) return true;
  }
  return false;
}

TEST(Socks5, ThroughMicrosocks) {
  if (!t::Microsocks::Available()) GTEST_SKIP() << "microsocks not installed";
  t::Listener echo(EchoOnce);
  t::Microsocks open_proxy;
  t::Microsocks auth_proxy("agent", "s3cret");
  ASSERT_TRUE(open_proxy.ready() && auth_proxy.ready());
  const std::string dest = echo.addr();
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"no auth", "socks5://" + open_proxy.addr()},
      {"user and password", "socks5://agent:s3cret@" + auth_proxy.addr()},
      {"name resolved by the proxy", "socks://" + open_proxy.addr()},
  };
  for (const auto& [name, text] : ok) {
    SCOPED_TRACE(name);
    if (name == "name resolved by the proxy" && LocalhostHasIPv6()) continue;  // the echo server is IPv4 only
    auto url = ParseURL(text);
    ASSERT_TRUE(url.ok());
    auto d = FromURL(*url, DefaultDialer());
    ASSERT_TRUE(d.ok()) << d.error().message();
    const std::string to = name == "name resolved by the proxy" ? "localhost:" + dest.substr(dest.find(':') + 1) : dest;
    auto conn = (*d)->Dial("tcp", to);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(RoundTripLine(**conn, "hello"), "echo:hello");
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"socks5://agent:wrong@" + auth_proxy.addr(), " rejected username/password"},
      {"socks5://" + auth_proxy.addr(), " requires authentication"},
  };
  for (const auto& [text, suffix] : bad) {
    SCOPED_TRACE(text);
    auto url = ParseURL(text);
    ASSERT_TRUE(url.ok());
    auto d = FromURL(*url, DefaultDialer());
    ASSERT_TRUE(d.ok());
    auto conn = (*d)->Dial("tcp", dest);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + auth_proxy.addr() + suffix);
  }
}

TEST(FromURL, Table) {
  struct Case {
    std::string text;
    std::string want_addr;  // proxy address, or "" when an error is expected
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"socks5://proxy.example", "proxy.example:1080", ""},
      {"socks://u:p@proxy.example:9050", "proxy.example:9050", ""},
      {"SOCKS5://[fd00::1]", "[fd00::1]:1080", ""},
      {"socks5://proxy.example:0", "", "proxy: invalid port in proxy.example:0"},
      {"socks5://proxy.example:65536", "", "proxy: invalid port in proxy.example:65536"},
      {"socks5:///path", "", "proxy: invalid URL"},
      {"http://proxy.example:3128", "", "proxy: unknown scheme: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    auto d = FromURL(*url, DefaultDialer());
    if (c.want_error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      auto* s = dynamic_cast<Socks5*>(d->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->addr(), c.want_addr);
      EXPECT_EQ(url->host, c.want_addr);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.want_error);
    }
  }
}

config::EnvLookup Env(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FromEnvironment, ChoosesTheFirstUsableSocksVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want_addr;  // "" = the default dialer itself
  };
  const std::vector<Case> cases = {
      {{{"SOCKS_SERVER", "proxy.example:1080"}}, "proxy.example:1080"},
      {{{"SOCKS_SERVER", "proxy.example"}}, "proxy.example:1080"},
      {{{"ALL_PROXY", "http://web.example:3128"}, {"all_proxy", "socks5://sock.example:9000"}}, "sock.example:9000"},
      {{{"SOCKS_SERVER", ""}, {"ALL_PROXY", "socks5://a.example:1"}}, "a.example:1"},
      {{{"SOCKS_SERVER", "socks5://bad:0"}, {"all_proxy", "b.example"}}, "b.example:1080"},
      {{{"HTTP_PROXY", "http://web.example:3128"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto d = FromEnvironment(Env(c.env));
    if (c.want_addr.empty()) {
      EXPECT_EQ(d, DefaultDialer());
    } else {
      auto* s = dynamic_cast<Socks5*>(d.get());
      ASSERT_NE(s, nullptr) << c.want_addr;
      EXPECT_EQ(s->addr(), c.want_addr);
    }
  }
}

TEST(FromEnvironment, BypassListFromNoProxyThenLowerCase) {
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"SOCKS_SERVER", "px:1080"}, {"NO_PROXY", "db.internal"}},
           {{"SOCKS_SERVER", "px:1080"}, {"NO_PROXY", ""}, {"no_proxy", "db.internal"}},
       }) {
    auto d = FromEnvironment(Env(env));
    auto* per = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(per, nullptr);
    EXPECT_EQ(per->DialerFor("db.internal"), DefaultDialer().get());
    EXPECT_NE(dynamic_cast<Socks5*>(per->DialerFor("other.internal")), nullptr);
  }
}

TEST(EnvProxyRule, Table) {
  const auto rule = EnvProxyRule(Env({{"HTTP_PROXY", "web:3128"},
                                      {"https_proxy", "https://secure:8443"},
                                      {"NO_PROXY",
                                       "skip.example, .sub.example, *.star.example, 10.0.0.0/8, 192.0.2.7, "
                                       "port.example:8080"}}));
  struct Case {
    std::string url;
    std::string want;  // proxy URL text, "" for direct
  };
  const std::vector<Case> cases = {
      {"http://api.example/x", "http://web:3128"},
      {"https://api.example/x", "https://secure:8443"},
      {"http://skip.example/", ""},
      {"http://a.skip.example/", ""},
      {"http://SKIP.example/", ""},
      {"http://sub.example/", "http://web:3128"},
      {"http://a.sub.example/", ""},
      {"http://a.star.example/", ""},
      {"http://star.example/", "http://web:3128"},
      {"http://10.1.2.3/", ""},
      {"http://192.0.2.7/", ""},
      {"http://192.0.2.8/", "http://web:3128"},
      {"http://port.example:8080/", ""},
      {"http://port.example/", "http://web:3128"},
      {"http://localhost/", ""},
      {"http://127.0.0.9/", ""},
      {"http://[::1]/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    auto p = rule(*u);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->has_value() ? (*p)->String() : "", c.want);
  }
  auto all = EnvProxyRule(Env({{"HTTP_PROXY", "web:3128"}, {"NO_PROXY", "*"}}));
  EXPECT_FALSE(all(*ParseURL("http://api.example/"))->has_value());
  auto none = EnvProxyRule(Env({{"HTTPS_PROXY", "secure:1"}}));
  EXPECT_FALSE(none(*ParseURL("http://api.example/"))->has_value()) << "http requests use HTTP_PROXY only";
}

TEST(PerHost, BypassRules) {
  auto def = std::make_shared<ScriptDialer>(), bypass = std::make_shared<ScriptDialer>();
  PerHost p(def, bypass);
  p.AddFromString(
      " localhost, 127.0.0.0/8, *.corp.example, fd00::1,, 10.9.9.9, .dot.example, trail.example., "
      "*.zone.example., not-a/net, 192.168.1.0/24, *, 10.0.0.0/33, example.com.");
  struct Case {
    std::string dest;
    bool bypassed;
  };
  const std::vector<Case> cases = {
      {"localhost:80", true},       {"127.0.0.5:80", true},
      {"corp.example:443", true},   {"a.b.corp.example:443", true},
      {"[fd00::1]:80", true},       {"[::ffff:10.9.9.9]:80", true},  // IPv4-mapped equals IPv4
      {"192.168.1.77:80", true},    {".dot.example:80", true},       // a leading dot without "*" is an exact name
      {"a.dot.example:80", false},  {"trail.example:80", true},
      {"x.zone.example:80", true},  {"zone.example:80", true},
      {"LOCALHOST:80", false},  // names compare case-sensitively
      {"xcorp.example:443", false}, {"localhost.:80", false},
      {"10.9.9.8:80", false},       {"[fd00::2]:80", false},
      {"not-a:80", false},                           // an entry with "/" that is no network is dropped
      {"other.example:80", false},  {"*:80", true},  // "*" is only a name, not "everything"
      {"10.0.0.1:80", false},                        // a network with a /33 mask is dropped
      {"example.com:80", true},                      // one trailing dot dropped from a name
      {"example.com.:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    def->dials.clear();
    bypass->dials.clear();
    ASSERT_TRUE(p.Dial("tcp", c.dest).ok());
    EXPECT_EQ(bypass->dials.size(), c.bypassed ? 1u : 0u);
    EXPECT_EQ(def->dials.size(), c.bypassed ? 0u : 1u);
    auto& got = c.bypassed ? bypass->dials : def->dials;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "tcp " + c.dest) << "the whole address goes to the chosen dialer";
  }
  auto bad = p.Dial("tcp", "no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace qb::xnet::proxy
