// The whole service connection against loopback peers: check-ins and the
// other endpoint calls over each route the proxy setting can choose (direct,
// HTTP proxy, SOCKS5, "auto" with either), in each TLS mode (host store,
// built-in bundle, no verification), down to the bytes the API stub receives.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/client.h"
#include "checkin/checkin.h"
#include "runtime/format.h"
#include "support/http_stub.h"
#include "support/loopback.h"
#include "support/stderr.h"
#include "support/tempdir.h"
#include "xnet/netsetup.h"
#include "xnet/proxy/proxy.h"
#include "xnet/transport.h"

namespace qb::checkin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace t = qb::test;

constexpr char kAgent[] = "qb-ruruz-query";
constexpr uint64_t kHost = 12;
constexpr char kToken[] = "tok-77c1e0";
const std::string kCheckinLine = "POST /v2/hosts/12/agents/qb-ruruz-query/checkin HTTP/1.1\r\n";
const std::string kConfigLine = "GET /v2/hosts/12/agents/qb-ruruz-query/config HTTP/1.1\r\n";
const std::string kEventsLine = "POST /v2/events HTTP/1.1\r\n";

config::EnvLookup Env(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// HeaderLines are the header lines of a request head, sorted.
std::vector<std::string> HeaderLines(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // the request line
  while (std::getline(in, line) && line != "\r") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ApiStub is the web API over TLS with the test CA's certificate: check-ins
// succeed, the configuration is "404 Not Found", events are redirected to
// `trap`, which must never be reached.
class ApiStub {
 public:
  explicit ApiStub(const t::Pki& pki)
      : tls_(pki, [this](const std::string& head, const std::string&) { return Answer(head); }),
        listener_([this](int fd) { tls_.Serve(fd); }) {}

  uint16_t port() const { return listener_.port(); }
  t::TlsResponder& tls() { return tls_; }
  int trap_accepted() { return trap_.accepted(); }

 private:
  std::string Answer(const std::string& head) const {
    if (head.rfind(kCheckinLine, 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (head.rfind(kConfigLine, 0) == 0) return qb::test::HttpReply(404, "Not Found", R"({"a":"b"})");
    if (head.rfind(kEventsLine, 0) == 0) {
      return runtime::Format(
          "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/v2/events\r\nContent-Length: 0\r\n\r\n", trap_.port());
    }
    return qb::test::HttpReply(500, "Internal Server Error", "");
  }

  t::Listener trap_{[](int) {}};
  t::TlsResponder tls_;
  t::Listener listener_;
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_transport_ = xnet::DefaultTransport();
    saved_dialer_ = xnet::proxy::DefaultDialer();
    std::ofstream(ca_file_) << pki_.ca_pem;
    reg_.Setup(kAgent, "1.7.916", "1.7.916 abc", WebApi(client_));
    reg_.Start("Pcap");
  }
  void TearDown() override {
    xnet::SetDefaultTransport(saved_transport_);
    xnet::proxy::SetDefaultDialer(saved_dialer_);
    api_client::SetApiBaseURL(std::string(api_client::kDefaultApiBaseURL));
    unsetenv("NO_PROXY");
  }

  // SendCheckin sends one check-in through the registry and gives its log.
  std::string SendCheckin() {
    t::CaptureStderr cap;
    reg_.Send(kHost);
    return cap.Text();
  }

  std::string ExpectedCheckinBody() const {
    return runtime::Format(R"({"pid":%d,"version":"1.7.916","started":1700000000,"sha":"abc","ts":1700000000,)"
                           R"("tasks":[{"name":"Pcap","status":"Started","event":"","ts":1700000000}]})",
                           ::getpid());
  }

  const t::Pki pki_ = t::MakePki();
  const qb::test::TempDir tmp_{"qb-routes-ca"};
  const std::string ca_file_ = tmp_.path + "/ca.pem";
  runtime::FakeClock clock_{runtime::WallTime(std::chrono::seconds(1'700'000'000))};
  Registry reg_{clock_};
  std::shared_ptr<api_client::Client> client_ = api_client::NewClient(kToken);
  std::shared_ptr<xnet::Transport> saved_transport_;
  std::shared_ptr<xnet::Dialer> saved_dialer_;
};

TEST_F(RoutesTest, EveryRouteInEveryTlsMode) {
  if (!t::Microsocks::Available()) GTEST_SKIP() << "microsocks not installed";
  ApiStub api(pki_);
  t::HeadRecorder http_proxy_heads;
  t::Listener http_proxy(t::ConnectTunnel(&http_proxy_heads, api.port(), ""));
  t::Microsocks socks("agent", "s3cret");
  ASSERT_TRUE(socks.ready());
  t::SocksRelay relay;
  const std::string dead = "127.0.0.1:" + std::to_string(t::ClosedPort());
  const std::string by_ip = "127.0.0.1:" + std::to_string(api.port());
  const std::string by_name = "api.test.invalid:" + std::to_string(api.port());
  const std::string connect_by_name = "CONNECT " + by_name + " HTTP/1.1\r\n";
  const std::string relay_connect = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                                    static_cast<char>(api.port() >> 8) + static_cast<char>(api.port() & 0xff);

  struct Route {
    std::string name;
    std::string proxy_text;
    std::map<std::string, std::string> env;
    std::string api_host;  // host:port of the API base URL
    bool via_http_proxy;   // the HTTP proxy stub sees a CONNECT for api_host
    bool via_relay;        // the SOCKS relay sees a CONNECT to the API's address
  };
  const std::vector<Route> routes = {
      {"direct", "", {{"HTTPS_PROXY", "http://" + dead}}, by_ip, false, false},
      // An explicit HTTP proxy carries every request, bypass lists or not.
      {"HTTP proxy", "http://" + http_proxy.addr(), {{"NO_PROXY", "api.test.invalid"}}, by_name, true, false},
      {"SOCKS5 with user and password", "socks5://agent:s3cret@" + socks.addr(), {}, by_ip, false, false},
      {"auto: SOCKS_SERVER",
       "auto",
       {{"SOCKS_SERVER", relay.addr()}, {"HTTPS_PROXY", "http://" + dead}},
       by_ip,
       false,
       true},
      {"auto: SOCKS_SERVER, API bypassed",
       "auto",
       {{"SOCKS_SERVER", dead}, {"NO_PROXY", "127.0.0.1"}},
       by_ip,
       false,
       false},
      {"auto: HTTPS_PROXY", "auto", {{"HTTPS_PROXY", "http://" + http_proxy.addr()}}, by_name, true, false},
  };
  struct Tls {
    std::string name;
    bool override_os_certs, skip_certs;
    bool want_ok;
  };
  const std::vector<Tls> modes = {
      {"host store with the test CA", false, false, true},
      {"built-in bundle", true, false, false},
      {"no verification", false, true, true},
  };

  for (const Route& route : routes) {
    for (const Tls& mode : modes) {
      SCOPED_TRACE(route.name + ", " + mode.name);
      auto env = route.env;
      env["SSL_CERT_FILE"] = ca_file_;
      // libcurl must not act on the process's bypass list of its own.
      if (env.count("NO_PROXY")) setenv("NO_PROXY", env["NO_PROXY"].c_str(), 1);
      ASSERT_TRUE(xnet::NetSetup({.proxy_uri = route.proxy_text,
                                  .override_os_certs = mode.override_os_certs,
                                  .skip_certs = mode.skip_certs},
                                 Env(env))
                      .ok());
      unsetenv("NO_PROXY");
      api_client::SetApiBaseURL("https://" + route.api_host);
      const size_t heads_before = api.tls().heads().size();
      const size_t proxy_before = http_proxy_heads.Heads().size();
      const size_t relay_before = relay.Requests().size();

      const std::string log = SendCheckin();
      const auto proxy_heads = http_proxy_heads.Heads();
      if (route.via_http_proxy) {
        ASSERT_EQ(proxy_heads.size(), proxy_before + 1);
        EXPECT_EQ(proxy_heads.back().rfind(connect_by_name, 0), 0u) << proxy_heads.back();
      } else {
        EXPECT_EQ(proxy_heads.size(), proxy_before);
      }
      const auto relayed = relay.Requests();
      if (route.via_relay) {
        ASSERT_EQ(relayed.size(), relay_before + 1);
        EXPECT_EQ(relayed.back(), relay_connect) << "address type 1, the API's address and port";
      } else {
        EXPECT_EQ(relayed.size(), relay_before);
      }
      if (!mode.want_ok) {
        EXPECT_THAT(log, HasSubstr("[WARN] pid[" + std::to_string(::getpid()) + "] checkin failed: POST \"https://" +
                                   route.api_host + "/v2/hosts/12/agents/qb-ruruz-query/checkin\": "));
        EXPECT_THAT(log, HasSubstr("certificate"));
        EXPECT_EQ(api.tls().heads().size(), heads_before) << "nothing reaches an unverified server";
        continue;
      }
      EXPECT_THAT(log, HasSubstr("checkin OK"));
      const auto heads = api.tls().heads();
      const auto bodies = api.tls().bodies();
      ASSERT_EQ(heads.size(), heads_before + 1);
      const std::string& head = heads.back();
      EXPECT_EQ(head.rfind(kCheckinLine, 0), 0u) << head;
      EXPECT_EQ(HeaderLines(head), (std::vector<std::string>{
                                       "Accept: application/json",
                                       std::string("Authorization: Bearer ") + kToken,
                                       "Cache-Control: no-cache, no-store",
                                       "Content-Encoding: gzip",
                                       "Content-Length: " + std::to_string(bodies.back().size()),
                                       "Content-Type: application/json",
                                       "Host: " + route.api_host,
                                       "Pragma: no-cache",
                                       "User-Agent: qb-api-client/v0.2.4",
                                   }));
      bool gzip_ok = false;
      EXPECT_EQ(qb::test::Gunzip(bodies.back(), &gzip_ok), ExpectedCheckinBody());
      EXPECT_TRUE(gzip_ok);

      // An error status comes back with the reply; "{}" is 22 bytes compressed.
      const api_client::Stats before = client_->GetStats();
      api_client::ConfigReply config = client_->Agents.GetConfig(kHost, kAgent);
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), "HTTP Status Code: 404 Not Found [sending 22 bytes]");
      ASSERT_TRUE(config.Response);
      EXPECT_EQ(config.Response->Status, "404 Not Found");
      const api_client::Stats after = client_->GetStats();
      EXPECT_EQ(after.Requests, before.Requests + 1);
      EXPECT_EQ(after.BytesPerGroup.at("hosts"), before.BytesPerGroup.at("hosts") + 22);

      // A redirect is refused, not followed.
      api_client::Event ev;
      api_client::Reply redirected = client_->Events.Create(ev);
      ASSERT_FALSE(redirected.ok());
      EXPECT_THAT(redirected.error().message(), HasSubstr(std::string(api_client::kRedirectRefused)));
      EXPECT_EQ(api.trap_accepted(), 0);
      EXPECT_EQ(client_->GetStats().Requests, after.Requests + 1) << "a refused redirect still counts";

      // Dry run: writes are answered locally, reads still go out.
      client_->SetReadOnly(true);
      const size_t before_dry = api.tls().heads().size();
      api_client::Reply dry = client_->Agents.CheckIn(kHost, kAgent, api_client::AgentStatus{});
      EXPECT_TRUE(dry.ok());
      ASSERT_TRUE(dry.Response);
      EXPECT_EQ(dry.Response->Status, "200 OK");
      EXPECT_EQ(api.tls().heads().size(), before_dry);
      (void)client_->Agents.GetConfig(kHost, kAgent);
      EXPECT_EQ(api.tls().heads().size(), before_dry + 1);
      EXPECT_EQ(api.tls().heads().back().rfind(kConfigLine, 0), 0u);
      client_->SetReadOnly(false);
    }
  }
}

TEST_F(RoutesTest, ProxyFailuresReachTheCheckinLine) {
  if (!t::Microsocks::Available()) GTEST_SKIP() << "microsocks not installed";
  ApiStub api(pki_);
  t::Microsocks socks("agent", "s3cret");
  ASSERT_TRUE(socks.ready());
  const std::string dead = "127.0.0.1:" + std::to_string(t::ClosedPort());
  const std::string at = "proxy: SOCKS5 proxy at " + socks.addr();
  struct Case {
    std::string name;
    std::string proxy_text;
    std::map<std::string, std::string> env;
    std::string api_host;
    std::string want;  // the end of the warning line
  };
  const std::vector<Case> cases = {
      {"wrong password",
       "socks5://agent:wrong@" + socks.addr(),
       {},
       "127.0.0.1:" + std::to_string(api.port()),
       at + " rejected username/password"},
      {"no credentials",
       "auto",
       {{"SOCKS_SERVER", socks.addr()}},
       "127.0.0.1:" + std::to_string(api.port()),
       at + " requires authentication"},
      {"API port closed",
       "socks5://agent:s3cret@" + socks.addr(),
       {},
       dead,
       at + " failed to connect: connection refused"},
      {"SOCKS proxy not there",
       "socks5://" + dead,
       {},
       "127.0.0.1:" + std::to_string(api.port()),
       "dial tcp " + dead + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(xnet::NetSetup({.proxy_uri = c.proxy_text, .skip_certs = true}, Env(c.env)).ok());
    api_client::SetApiBaseURL("https://" + c.api_host);
    const std::string log = SendCheckin();
    EXPECT_THAT(log, HasSubstr("] checkin failed: POST \"https://" + c.api_host +
                               "/v2/hosts/12/agents/qb-ruruz-query/checkin\": " + c.want + "\n"));
  }
  EXPECT_TRUE(api.tls().heads().empty());
}

TEST_F(RoutesTest, DefaultApiAddressIsOnlyEverAskedOfTheProxy) {
  // The proxy tunnels to the stub whatever name is asked for, so the only
  // place the default address can show up is the proxy's CONNECT line.
  ApiStub api(pki_);
  t::HeadRecorder heads;
  t::Listener proxy(t::ConnectTunnel(&heads, api.port(), ""));
  ASSERT_TRUE(xnet::NetSetup({.proxy_uri = "http://" + proxy.addr(), .skip_certs = true}, Env({})).ok());
  api_client::SetApiBaseURL(std::string(api_client::kDefaultApiBaseURL));
  EXPECT_THAT(SendCheckin(), HasSubstr("checkin OK"));
  ASSERT_EQ(heads.Heads().size(), 1u);
  EXPECT_EQ(heads.Heads()[0].rfind("CONNECT api.quillbarrow.invalid:443 HTTP/1.1\r\n", 0), 0u);
  ASSERT_EQ(api.tls().heads().size(), 1u);
  EXPECT_EQ(api.tls().heads()[0].rfind(kCheckinLine, 0), 0u);
  EXPECT_THAT(api.tls().heads()[0], HasSubstr("\r\nHost: api.quillbarrow.invalid\r\n"));
}

}  // namespace
}  // namespace qb::checkin
