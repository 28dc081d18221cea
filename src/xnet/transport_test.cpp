#include "xnet/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <map>

#include "log/log.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/text.h"
#include "support/loopback.h"
#include "support/passwords.h"
#include "support/stderr.h"
#include "support/tempdir.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"

namespace qb::xnet {
namespace {

using namespace std::chrono_literals;
using runtime::Duration;
using runtime::Error;
namespace t = qb::test;

config::EnvLookup Env(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Recorder keeps what a stub server saw.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  void Add(std::string head, std::string body) {
    std::lock_guard<std::mutex> g(mu);
    heads.push_back(std::move(head));
    bodies.push_back(std::move(body));
  }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> g(mu);
    return heads;
  }
};

std::string ReadBody(int fd, const std::string& head) {
  std::string body;
  const size_t p = head.find("Content-Length: ");
  if (p == std::string::npos) return body;
  const size_t n = std::stoul(head.substr(p + 16));
  char c;
  while (body.size() < n && recv(fd, &c, 1, 0) == 1) body.push_back(c);
  return body;
}

// Http answers every request of a plain connection with `reply`.
t::Listener::Handler Http(Recorder* rec, const std::string& reply) {
  return [rec, reply](int fd) {
    for (;;) {
      std::string head = t::ReadHead(fd);
      if (head.empty()) return;
      rec->Add(head, ReadBody(fd, head));
      if (!qb::runtime::WriteAll(fd, reply).ok()) return;
    }
  };
}

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Stub: yes\r\n\r\nok";

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_transport_ = DefaultTransport();
    saved_dialer_ = proxy::DefaultDialer();
  }
  void TearDown() override {
    SetDefaultTransport(saved_transport_);
    proxy::SetDefaultDialer(saved_dialer_);
  }

  static runtime::Result<Response> Get(const std::string& url) {
    Request r;
    r.url = url;
    r.timeout = 20s;
    return DefaultTransport()->RoundTrip(r);
  }

  std::shared_ptr<Transport> saved_transport_;
  std::shared_ptr<Dialer> saved_dialer_;
};

TEST(URL, Parse) {
  struct Case {
    std::string text;
    std::string scheme, host, user, password, path, opaque;
  };
  const std::vector<Case> cases = {
      {"socks5://u:p%40ss@proxy.example:1080", "socks5", "proxy.example:1080", "u", "p@ss", "", ""},
      {"HTTP://Proxy:3128/x?y=1", "http", "Proxy:3128", "", "", "/x", ""},
      {"http://[fd00::1]:8080", "http", "[fd00::1]:8080", "", "", "", ""},
      {"proxy:3128", "proxy", "", "", "", "", "3128"},
      {"AUTO", "", "", "", "", "AUTO", ""},
      {"ftp://x", "ftp", "x", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user ? u->user->username : "", c.user);
    EXPECT_EQ(u->user ? u->user->password.value_or("") : "", c.password);
  }
  EXPECT_EQ(ParseURL("http://[fd00::1]:8080/p")->Hostname(), "fd00::1");
  EXPECT_EQ(ParseURL("http://[fd00::1]:8080/p")->Port(), "8080");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:80x", R"(parse "http://h:80x": invalid port ":80x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://u:secret@h:bad", R"(parse "http://u:xxxxx@h:bad": invalid port ":bad" after host)"},
  };
  for (const auto& [text, want] : bad) {
    auto u = ParseURL(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().message(), want);
  }
}

// A URL that the agent connects to is read as the standard reads it (its
// authority ends at the first '/', '?' or '#'), and refused when what it
// then takes for a host is no host name or address: a password holding
// "://" leaves its first bytes there.
TEST(URL, ParseDialURLReadsTheAuthorityAsTheStandardDoes) {
  struct Accepted {
    std::string text, host, path, query;
  };
  const std::vector<Accepted> accepted = {
      {"http://127.0.0.1:8080/@tenant/api", "127.0.0.1:8080", "/@tenant/api", ""},
      {"https://api.example.com:8443/a@b", "api.example.com:8443", "/a@b", ""},
      {"https://api.example.com:8443/v1?email=ops@example.com", "api.example.com:8443", "/v1", "email=ops@example.com"},
      {"http://host:80/a:b@c", "host:80", "/a:b@c", ""},
      {"https://u:77#pw@api.example/api", "u:77", "", ""},
      {"https://user:p@ss@api.example/api", "api.example", "/api", ""},
      {"socks5://u:p%40ss@proxy.example:1080", "proxy.example:1080", "", ""},
      {"http://me@corp.example:pw@proxy", "proxy", "", ""},
      {"http://[fe80::1%25eth0]:3128", "[fe80::1%eth0]:3128", "", ""},
      {"http://xn--bcher-kva.example_1", "xn--bcher-kva.example_1", "", ""},
      {"http:///no-host", "", "/no-host", ""},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.text);
    auto u = ParseDialURL(a.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->host, a.host);
    EXPECT_EQ(u->path, a.path);
    EXPECT_EQ(u->raw_query, a.query);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://puser:Ab1://Zz9@127.0.0.1:3128",
       "http://puser:xxxxx@127.0.0.1:3128\": host is no host name or IP "
       "address; percent-encode the password"},
      {"http://a:b:/", "http://a:b:/\": host is no host name or IP address"},
      {"http://a!b/", "http://a!b/\": host is no host name or IP address"},
      {"http://[1.2.3.4]/", "http://[1.2.3.4]/\": host is no host name or IP address"},
      {"http://[fe80::1%25]/", "http://[fe80::1%25]/\": host is no host name or IP address"},
      {"http://:3128", "http://:3128\": host is no host name or IP address"},
  };
  for (const auto& [text, want] : refused) {
    auto u = ParseDialURL(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error().message(), "parse \"" + want) << text;
  }
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    SCOPED_TRACE(pw);
    auto u = ParseDialURL(qb::test::ProxyURL(pw));
    if (!u.ok()) {
      EXPECT_FALSE(qb::test::ShowsPassword(u.error().message())) << u.error().message();
      continue;
    }
    if (!u->user) {
      // "77#SECRET": the standard reads a host "user" and a port 77.
      EXPECT_EQ(u->host, "user:" + std::string(pw.substr(0, pw.find('#'))));
      continue;
    }
    EXPECT_EQ(u->host, "127.0.0.1:1");
    EXPECT_EQ(u->path, "");
    ASSERT_TRUE(u->user->password);
    EXPECT_EQ(u->user->username, "user");
  }
}

TEST_F(TransportTest, NetSetupRejectsProxyTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://x", "unknown scheme ftp"},   {"proxy:3128", "unknown scheme proxy"},
      {"AUTO", "unknown scheme "},         {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://", "proxy: invalid URL"}, {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto before = DefaultTransport();
    proxy::SetDefaultDialer(saved_dialer_);
    auto st = NetSetup({.proxy_uri = text}, Env({}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(DefaultTransport(), before) << "a failed setup installs no transport";
    EXPECT_NE(dynamic_cast<TimeoutCapableDialer*>(proxy::DefaultDialer().get()), nullptr)
        << "the direct dialer is installed before the proxy text is read";
  }
  for (const std::string text : {"", "auto", "http://p:3128", "HTTPS://p", "SOCKS5://p", "socks://u:p@p:1"}) {
    EXPECT_TRUE(NetSetup({.proxy_uri = text}, Env({})).ok()) << text;
  }
}

// The error of a proxy URL whose password breaks the parse quotes the URL
// masked and no byte of the password: a raw '/', '?' or '#' ends the
// authority inside the password, so what the parse refuses as a port or a
// host is the password's. A proxy that is accepted fails a request (it is on
// a closed port) with no byte of the password either.
TEST_F(TransportTest, NetSetupErrorsShowNoPassword) {
  int refused = 0;
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    SCOPED_TRACE(pw);
    auto st = NetSetup({.proxy_uri = qb::test::ProxyURL(pw)}, Env({}));
    if (st.ok()) {
      auto r = Get("http://example.invalid/");
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(qb::test::ShowsPassword(r.error().message())) << r.error().message();
      continue;
    }
    ++refused;
    EXPECT_FALSE(qb::test::ShowsPassword(st.error().message())) << st.error().message();
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith("parse " + runtime::Quote(qb::test::ProxyURL("xxxxx")) + ": "));
  }
  EXPECT_GE(refused, 9);
  // Without a scheme the value names none the transport knows, or does not
  // parse; either error shows it masked as an HTTP proxy's.
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    for (const std::string& text : {qb::test::SchemelessProxy(pw), "user@x:" + std::string(pw) + "@127.0.0.1:1"}) {
      SCOPED_TRACE(text);
      auto st = NetSetup({.proxy_uri = text}, Env({}));
      ASSERT_FALSE(st.ok());
      EXPECT_FALSE(qb::test::ShowsPassword(st.error().message())) << st.error().message();
    }
  }
}

// An '@' after a proxy's authority is no part of a user info: the proxy is
// set up and a request goes to it (a closed port).
TEST_F(TransportTest, ProxiesWithAnAtAfterTheAuthorityAreUsed) {
  for (std::string_view text : qb::test::kAtAfterTheAuthority) {
    SCOPED_TRACE(text);
    for (const bool from_environment : {false, true}) {
      ASSERT_TRUE(from_environment ? NetSetup({.proxy_uri = "auto"}, Env({{"HTTP_PROXY", std::string(text)}})).ok()
                                   : NetSetup({.proxy_uri = std::string(text)}, Env({})).ok());
      auto r = Get("http://example.invalid/");
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("127.0.0.1:1: connect: connection refused"));
    }
  }
}

// A proxy from the environment whose password breaks the parse is refused
// masked; none reaches the transport library, whose texts quote what it is
// given (a pinned address, say).
TEST_F(TransportTest, EnvironmentProxyErrorsShowNoPassword) {
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    for (const std::string& proxy : {qb::test::ProxyURL(pw), qb::test::SchemelessProxy(pw)}) {
      SCOPED_TRACE(proxy);
      ASSERT_TRUE(NetSetup({.proxy_uri = "auto"}, Env({{"HTTP_PROXY", proxy}})).ok());
      auto r = Get("http://example.invalid/");
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(qb::test::ShowsPassword(r.error().message())) << r.error().message();
    }
  }
}

TEST(Dial, FailureIsLoggedAtDebug) {
  const uint16_t port = t::ClosedPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string logged;
  runtime::Result<ConnPtr> c = Error("unset");
  {
    t::CaptureStderr cap;
    log::SetLevel(log::kDebug);
    c = Dial(nullptr, "tcp", addr, 30s, Duration(0));
    log::SetLevel(log::kInfo);
    logged = cap.Text();
  }
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(
      logged.find("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr + ": connect: connection refused"),
      std::string::npos)
      << logged;

  auto bad_net = Dial(nullptr, "udp", addr, 30s, Duration(0));
  ASSERT_FALSE(bad_net.ok());
  EXPECT_EQ(bad_net.error().message(), "dial udp: unknown network udp");

  runtime::Signal cancel;
  cancel.Close();
  auto cancelled = Dial(&cancel, "tcp", "name.test.invalid:80", 30s, Duration(0));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().message().find("operation was canceled"), std::string::npos);
}

TEST(Dial, WrapsOnlyAboveOneNanosecond) {
  Recorder rec;
  t::Listener srv(Http(&rec, kOK));
  for (Duration rw : {Duration(0), Duration(1)}) {
    auto c = Dial(nullptr, "tcp", srv.addr(), 30s, rw);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_NE(dynamic_cast<SocketConn*>(c->get()), nullptr);
    EXPECT_EQ((*c)->RemoteAddr(), srv.addr());
  }
  const uint32_t open_before = OpenConnections();
  auto c = Dial(nullptr, "tcp4", srv.addr(), 30s, Duration(2));
  ASSERT_TRUE(c.ok());
  auto* w = dynamic_cast<TimeoutConn*>(c->get());
  ASSERT_NE(w, nullptr);
  const std::string& head = w->head();
  EXPECT_EQ(head.rfind("{conn:", 0), 0u) << head;
  EXPECT_NE(head.find(") addr:" + srv.addr() + " tout:2ns}"), std::string::npos) << head;
  const std::string stamp = head.substr(head.find('(') + 1, head.find(')') - head.find('(') - 1);
  EXPECT_GE(stamp.size(), 14u);
  EXPECT_LE(stamp.size(), 17u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789."), std::string::npos) << stamp;
  EXPECT_EQ(OpenConnections(), open_before + 1);
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ(OpenConnections(), open_before);
  EXPECT_FALSE((*c)->Close().ok()) << "a second close reports the wrapped connection's error";
  EXPECT_EQ(OpenConnections(), open_before);
}

TEST(Dial, TimeoutConnClosesOnFirstTimeout) {
  Recorder rec;
  t::Listener silent([](int fd) { t::ReadHead(fd); });
  const uint32_t open_before = OpenConnections();
  auto c = Dial(nullptr, "tcp", silent.addr(), 30s, 100ms);
  ASSERT_TRUE(c.ok());
  char b;
  IoResult r = (*c)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.error().IsTimeout()) << r.err.error().message();
  EXPECT_EQ(OpenConnections(), open_before) << "the time-out counted the connection out";
  r = (*c)->Read(&b, 1);
  EXPECT_FALSE(r.ok()) << "the wrapped connection was closed";
  EXPECT_EQ(OpenConnections(), open_before);
}

TEST(SocketConn, DeadlineAndCloseWakeReaders) {
  t::Listener silent([](int fd) { t::ReadHead(fd); });
  auto c = Dial(nullptr, "tcp", silent.addr(), 30s, Duration(0));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->SetReadDeadline(runtime::SystemClock().Mono() + 50ms).ok());
  char b;
  IoResult r = (*c)->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err.error().IsTimeout());
  EXPECT_NE(r.err.error().message().find("read tcp "), std::string::npos);

  ASSERT_TRUE((*c)->SetReadDeadline(kNoDeadline).ok());
  runtime::Signal reading, done;
  IoResult blocked;
  runtime::Go("test.reader", [&] {
    reading.Close();
    blocked = (*c)->Read(&b, 1);
    done.Close();
  });
  reading.Wait();
  EXPECT_TRUE((*c)->Close().ok());
  ASSERT_TRUE(done.WaitUntil(runtime::SystemClock().Mono() + 10s));
  EXPECT_FALSE(blocked.ok());
}

TEST_F(TransportTest, TlsVerification) {
  const t::Pki pki = t::MakePki();
  t::TlsResponder tls(pki, kOK);
  t::Listener srv([&tls](int fd) { tls.Serve(fd); });
  const std::string url = "https://" + srv.addr() + "/v2/check";
  struct Case {
    std::string name;
    bool skip_verify;
    std::string roots;
    bool want_ok;
  };
  const std::string embedded(EmbeddedRootBundle());
  const std::vector<Case> cases = {
      {"test CA as the pool", false, pki.ca_pem, true},
      {"host store lacks the test CA", false, "", false},
      {"verification off", true, "", true},
      {"verification off ignores the pool", true, "leaf", true},
      {"embedded roots lack the test CA", false, LoadCaRootCerts(embedded), false},
      {"embedded roots with the test CA", false, LoadCaRootCerts(embedded + pki.ca_pem), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportSettings s;
    s.skip_verify = c.skip_verify;
    s.root_cas = c.roots == "leaf" ? pki.cert_pem : c.roots;
    SetDefaultTransport(std::make_shared<LogTransport>(s));
    auto r = Get(url);
    if (c.want_ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status_code, 200);
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(TransportTest, HostStoreFlagsAndNames) {
  const t::Pki pki = t::MakePki();
  const qb::test::TempDir tmp("qb-xnet-ca");
  const std::string ca_file = tmp.Write("ca.pem", pki.ca_pem);
  t::TlsResponder tls(pki, kOK);
  t::Listener origin([&tls](int fd) { tls.Serve(fd); });
  t::HeadRecorder rec;
  // Any CONNECT reaches the origin, so a name the certificate lacks can be asked for.
  t::Listener proxy(t::ConnectTunnel(&rec, origin.port(), kOK));
  struct Case {
    std::string name;
    std::string proxy_text;
    std::string url;
    bool override_os_certs, skip_certs;
    bool want_ok;
  };
  const std::string direct = "https://" + origin.addr() + "/v2/x";
  const std::string other_name = "https://other.test.invalid/v2/x";
  const std::vector<Case> cases = {
      {"test CA in SSL_CERT_FILE", "", direct, false, false, true},
      {"built-in bundle replaces the host store", "", direct, true, false, false},
      {"verification off", "", direct, false, true, true},
      {"verification off with the bundle", "", direct, true, true, true},
      {"name not in the certificate", "http://" + proxy.addr(), other_name, false, false, false},
      {"name not in the certificate, verification off", "http://" + proxy.addr(), other_name, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        NetSetup({.proxy_uri = c.proxy_text, .override_os_certs = c.override_os_certs, .skip_certs = c.skip_certs},
                 Env({{"SSL_CERT_FILE", ca_file}}))
            .ok());
    auto r = Get(c.url);
    if (c.want_ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(),
                  ::testing::AnyOf(::testing::HasSubstr("certificate"), ::testing::HasSubstr("SSL: no alternative")))
          << r.error().message();
    }
  }
}

TEST_F(TransportTest, HookDialFailureIsLoggedWithAContext) {
  const std::string dead = "127.0.0.1:" + std::to_string(t::ClosedPort());
  ASSERT_TRUE(NetSetup({}, Env({})).ok());
  std::string logged;
  {
    t::CaptureStderr cap;
    log::SetLevel(log::kDebug);
    auto r = Get("http://" + dead + "/v2/x");
    log::SetLevel(log::kInfo);
    logged = cap.Text();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "dial tcp " + dead + ": connect: connection refused");
  }
  EXPECT_THAT(logged, ::testing::HasSubstr("Dial(true, tcp, " + dead + ", 30s, 0s) failed: dial tcp " + dead +
                                           ": connect: connection refused"));
}

TEST(Dial, KeepAliveInWholeSecondsTowardZero) {
  t::Listener srv([](int fd) { t::ReadHead(fd); });
  auto c = Dial(nullptr, "tcp", srv.addr(), 30s, Duration(0));
  ASSERT_TRUE(c.ok()) << c.error().message();
  const int fd = dynamic_cast<SocketConn&>(**c).fd();
  int on = 0, idle = 0, intvl = 0;
  socklen_t len = sizeof on;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  len = sizeof intvl;
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 22);
  EXPECT_EQ(intvl, 22);
}

TEST_F(TransportTest, RequestAndReply) {
  Recorder rec;
  t::Listener srv(Http(&rec, "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nnope!"));
  Request r;
  r.method = "POST";
  r.url = "http://" + srv.addr() + "/v2/hosts/7?a=b";
  r.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  r.body = std::string("\x1f\x8b\0bin", 6);
  auto got = DefaultTransport()->RoundTrip(r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->status_code, 404);
  EXPECT_EQ(got->status, "404 Not Found");
  EXPECT_EQ(got->content_length, 5);
  EXPECT_EQ(got->body, "nope!");
  EXPECT_EQ(got->Header("x-a").value_or(""), "1");
  ASSERT_EQ(rec.Heads().size(), 1u);
  const std::string head = rec.Heads()[0];
  EXPECT_EQ(head.rfind("POST /v2/hosts/7?a=b HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_NE(head.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << "no header of curl's own";
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  EXPECT_EQ(rec.bodies[0], r.body);

  // Status lines without a reason phrase get the standard one.
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP/1.1 404", "404 Not Found"},
           {"HTTP/1.1 204 ", "204 No Content"},
           {"HTTP/1.1 599", "599"},
           {"HTTP/1.1 500 Oops", "500 Oops"},
       }) {
    Recorder bare_rec;
    t::Listener bare(Http(&bare_rec, line + "\r\nContent-Length: 0\r\n\r\n"));
    Request q;
    q.url = "http://" + bare.addr() + "/";
    auto got_bare = DefaultTransport()->RoundTrip(q);
    ASSERT_TRUE(got_bare.ok()) << line << ": " << got_bare.error().message();
    EXPECT_EQ(got_bare->status, want) << line;
  }

  Request head_req;
  head_req.method = "HEAD";
  head_req.url = "http://" + srv.addr() + "/";
  auto h = DefaultTransport()->RoundTrip(head_req);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(srv.accepted(), 1) << "the kept-alive connection is reused";
}

TEST_F(TransportTest, HttpProxyFromProxyText) {
  const t::Pki pki = t::MakePki();
  t::TlsResponder tls(pki, kOK);
  t::Listener origin([&tls](int fd) { tls.Serve(fd); });
  t::HeadRecorder rec;
  t::Listener proxy(t::ConnectTunnel(&rec, origin.port(), kOK));
  ASSERT_TRUE(NetSetup({.proxy_uri = "http://u:pw@" + proxy.addr(), .skip_certs = true}, Env({})).ok());
  // The name does not resolve: only the proxy may be asked about it.
  auto tunnelled = Get("https://api.test.invalid/v2/x");
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error().message();
  EXPECT_EQ(tunnelled->body, "ok");
  auto plain = Get("http://api.test.invalid:8080/v2/y");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  const auto heads = rec.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].rfind("CONNECT api.test.invalid:443 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpwdw==\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[1].rfind("GET http://api.test.invalid:8080/v2/y HTTP/1.1\r\n", 0), 0u) << heads[1];
  EXPECT_EQ(tls.handshakes(), 1);
}

TEST_F(TransportTest, SocksProxyFromProxyText) {
  if (!t::Microsocks::Available()) GTEST_SKIP() << "microsocks not installed";
  const t::Pki pki = t::MakePki();
  t::TlsResponder tls(pki, kOK);
  t::Listener origin([&tls](int fd) { tls.Serve(fd); });
  t::Microsocks socks("agent", "pw");
  ASSERT_TRUE(socks.ready());
  ASSERT_TRUE(NetSetup({.proxy_uri = "SOCKS5://agent:pw@" + socks.addr(), .skip_certs = true}, Env({})).ok());
  auto r = Get("https://" + origin.addr() + "/v2/z");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(tls.handshakes(), 1);

  ASSERT_TRUE(NetSetup({.proxy_uri = "socks5://agent:wrong@" + socks.addr(), .skip_certs = true}, Env({})).ok());
  auto refused = Get("https://" + origin.addr() + "/v2/z");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "proxy: SOCKS5 proxy at " + socks.addr() + " rejected username/password");
}

TEST_F(TransportTest, AutoUsesSocksVariablesWithBypass) {
  Recorder rec;
  t::Listener origin(Http(&rec, kOK));
  const std::string dead = "127.0.0.1:" + std::to_string(t::ClosedPort());
  const std::string url = "http://" + origin.addr() + "/v2/a";
  // Through a SOCKS proxy that is not there: the request fails at the proxy.
  ASSERT_TRUE(NetSetup({.proxy_uri = "auto"}, Env({{"SOCKS_SERVER", dead}, {"HTTP_PROXY", "http://" + dead}})).ok());
  auto failed = Get(url);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "dial tcp " + dead + ": connect: connection refused");
  // The same proxy with the origin on the bypass list: direct.
  ASSERT_TRUE(NetSetup({.proxy_uri = "auto"}, Env({{"SOCKS_SERVER", dead}, {"no_proxy", "127.0.0.1"}})).ok());
  auto direct = Get(url);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(rec.Heads().size(), 1u);
}

TEST_F(TransportTest, AutoFallsBackToHttpProxyVariables) {
  t::HeadRecorder rec;
  t::Listener proxy(t::ConnectTunnel(&rec, 0, kOK));
  Recorder origin_rec;
  t::Listener origin(Http(&origin_rec, kOK));
  ASSERT_TRUE(NetSetup({.proxy_uri = "auto"}, Env({{"http_proxy", proxy.addr()}})).ok());
  auto via = Get("http://api.test.invalid/v2/b");
  ASSERT_TRUE(via.ok()) << via.error().message();
  ASSERT_EQ(rec.Heads().size(), 1u);
  EXPECT_EQ(rec.Heads()[0].rfind("GET http://api.test.invalid/v2/b HTTP/1.1", 0), 0u);
  // Loopback destinations never go through the proxy.
  ASSERT_TRUE(Get("http://" + origin.addr() + "/v2/c").ok());
  EXPECT_EQ(origin_rec.Heads().size(), 1u);

  // The empty proxy text ignores the environment altogether.
  ASSERT_TRUE(NetSetup({}, Env({{"HTTP_PROXY", proxy.addr()}})).ok());
  auto direct = Get("http://api.test.invalid/v2/d");
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().message().find("lookup api.test.invalid"), std::string::npos) << direct.error().message();
  EXPECT_EQ(rec.Heads().size(), 1u);
}

TEST_F(TransportTest, CancellationAndTimeouts) {
  t::Listener silent([](int fd) {
    t::ReadHead(fd);
    char c;
    (void)recv(fd, &c, 1, 0);
  });
  t::Listener no_handshake([](int fd) {
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  runtime::Signal server_got_request;
  t::Listener signalling([&server_got_request](int fd) {
    t::ReadHead(fd);
    server_got_request.Close();
    char c;
    (void)recv(fd, &c, 1, 0);
  });

  {
    t::CaptureStderr cap;
    Request r;
    r.url = "http://" + silent.addr() + "/v2/slow?x=1";
    r.timeout = 300ms;
    auto got = DefaultTransport()->RoundTrip(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "request canceled (client time-out exceeded)");
    const std::string logged = cap.Text();
    EXPECT_NE(logged.find("Cancelling request with uri \"/v2/slow?x=1\""), std::string::npos) << logged;
    EXPECT_NE(logged.find("Request with uri \"/v2/slow?x=1\" successfully cancelled after "), std::string::npos)
        << logged;
  }
  {
    runtime::Signal cancel;
    runtime::Go("test.cancel", [&] {
      server_got_request.Wait();
      cancel.Close();
    });
    Request r;
    r.url = "http://" + signalling.addr() + "/v2/c";
    r.cancel = &cancel;
    t::CaptureStderr cap;
    auto got = DefaultTransport()->RoundTrip(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "request canceled");
    EXPECT_EQ(Count(cap.Text(), "Cancelling request with uri \"/v2/c\""), 1u);
  }
  TransportSettings s;
  s.response_header_timeout = 300ms;
  s.tls_handshake_timeout = 300ms;
  LogTransport tr(s);
  Request r;
  r.url = "http://" + silent.addr() + "/v2/h";
  auto headers = tr.RoundTrip(r);
  ASSERT_FALSE(headers.ok());
  EXPECT_EQ(headers.error().message(), "timeout awaiting response headers");
  r.url = "https://" + no_handshake.addr() + "/v2/t";
  auto handshake = tr.RoundTrip(r);
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(handshake.error().message(), "TLS handshake timeout");
}

}  // namespace
}  // namespace qb::xnet
