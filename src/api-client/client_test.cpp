#include "api-client/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "runtime/text.h"
#include "support/http_stub.h"
#include "support/loopback.h"
#include "support/passwords.h"
#include "support/stderr.h"
#include "xnet/transport.h"

namespace qb::api_client {
namespace {

using qb::test::HttpReply;
using qb::test::StubRequest;
using qb::test::StubServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "tok-3f9a1c77e2";

// RecordingLogger keeps every warning line.
class RecordingLogger final : public Logger {
 public:
  void Warnf(std::string_view fmt, std::initializer_list<runtime::Arg> args) override {
    lines.push_back(runtime::FormatArgs(fmt, args));
  }
  std::vector<std::string> lines;
};

// Each test talks to its own stub through a fresh client.
class ClientTest : public ::testing::Test {
 protected:
  void Serve(StubServer::Handler h) {
    stub_ = std::make_unique<StubServer>(std::move(h));
    SetApiBaseURL(stub_->BaseURL());
  }
  void Answer(const std::string& reply) {
    Serve([reply](const StubRequest&) { return reply; });
  }
  void TearDown() override { SetApiBaseURL(std::string(kDefaultApiBaseURL)); }

  std::shared_ptr<Client> client_ = NewClient(kToken);
  std::unique_ptr<StubServer> stub_;
};

TEST_F(ClientTest, RequestCarriesHeadersAndGzipBody) {
  Answer(HttpReply(200, "OK", ""));
  Reply r = client_->makeRequest("POST", "/events", {}, Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 200);
  EXPECT_EQ(r.Response->Status, "200 OK");

  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const StubRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v2/events");
  EXPECT_EQ(q.HeaderValues("Authorization"), std::vector<std::string>{std::string("Bearer ") + kToken});
  EXPECT_EQ(q.Header("Accept"), "application/json");
  EXPECT_EQ(q.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(q.Header("Pragma"), "no-cache");
  EXPECT_EQ(q.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(q.body.size()));
  EXPECT_TRUE(q.HeaderValues("Expect").empty());
  bool ok = false;
  EXPECT_EQ(qb::test::Gunzip(q.body, &ok), R"({"b":1,"a":"x"})");
  EXPECT_TRUE(ok) << "body is not one gzip member";
}

TEST_F(ClientTest, MethodsAndBasePathPrefix) {
  Answer(HttpReply(200, "OK", ""));
  SetApiBaseURL(stub_->BaseURL() + "/api/x");
  for (const char* m : {"GET", "PUT", "POST", "HEAD"}) {
    Reply r =
        client_->makeRequest(m, "/hosts/7/agents/qb-ruruz-query/config", {{"z", "1"}, {"a", "é&="}}, Json::object());
    EXPECT_TRUE(r.ok()) << m;
  }
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[3].method, "HEAD");
  bool ok = false;
  EXPECT_EQ(qb::test::Gunzip(reqs[0].body, &ok), "{}");  // a GET carries its body too
  EXPECT_EQ(reqs[0].target, "/api/x/v2/hosts/7/agents/qb-ruruz-query/config?a=%C3%A9%26%3D&z=1");
}

TEST(BuildQueryString, FormEncodingSortedByName) {
  EXPECT_EQ(buildQueryString({}), "");
  EXPECT_EQ(buildQueryString({{"version", "1"}}), "?version=1");
  EXPECT_EQ(buildQueryString({{"b", "x y"}, {"a", "1/2"}, {"c~", "-_."}}), "?a=1%2F2&b=x+y&c~=-_.");
}

TEST_F(ClientTest, StatusAboveTwoNinetyNineIsAnError) {
  struct Case {
    int code;
    const char* reason;
    bool ok;
  };
  const Case cases[] = {{200, "OK", true},         {204, "No Content", true},
                        {299, "Whatever", true},   {300, "Multiple Choices", false},
                        {404, "Not Found", false}, {503, "Service Unavailable", false}};
  int i = 0;
  Serve([&](const StubRequest&) {
    const Case& c = cases[i];
    return c.code == 204 ? std::string("HTTP/1.1 204 No Content\r\n\r\n") : HttpReply(c.code, c.reason, "");
  });
  for (; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    Reply r = client_->makeRequest("POST", "/events", {}, Json{{"k", "v"}});
    ASSERT_TRUE(r.Response) << c.code;
    EXPECT_EQ(r.Response->StatusCode, c.code);
    EXPECT_EQ(r.ok(), c.ok) << c.code;
    if (!c.ok) {
      size_t sent = stub_->Requests().back().body.size();
      EXPECT_EQ(r.error().message(),
                runtime::Format("HTTP Status Code: %d %s [sending %d bytes]", c.code, c.reason, sent));
    }
  }
}

TEST_F(ClientTest, RedirectIsNotFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    int port = 0;
    Serve([&port, code](const StubRequest& q) {
      if (q.target != "/v2/events") return HttpReply(200, "OK", "");
      return HttpReply(code, "Moved", "", runtime::Format("Location: http://127.0.0.1:%d/elsewhere\r\n", port));
    });
    port = stub_->Port();
    Reply r = client_->makeRequest("POST", "/events", {}, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(std::string(kRedirectRefused)));
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, code);
    EXPECT_EQ(stub_->Requests().size(), 1u) << "the new location was asked";
  }
}

TEST_F(ClientTest, RedirectCodesWithoutLocationAreOrdinaryErrors) {
  Answer(HttpReply(302, "Found", ""));
  Reply r = client_->makeRequest("POST", "/events", {}, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("HTTP Status Code: 302 Found"));
}

TEST_F(ClientTest, DryRunAnswersWritesLocally) {
  Answer(HttpReply(200, "OK", ""));
  client_->SetReadOnly(true);
  Stats before = client_->GetStats();
  for (const char* m : {"POST", "PUT", "DELETE", "get", "head"}) {
    Reply r = client_->makeRequest(m, "/events", {}, Json::object());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_TRUE(stub_->Requests().empty());
  EXPECT_EQ(client_->GetStats().Requests, before.Requests);
  EXPECT_EQ(client_->GetStats().Bytes, before.Bytes);

  EXPECT_TRUE(client_->makeRequest("GET", "/events", {}, Json::object()).ok());
  EXPECT_TRUE(client_->makeRequest("HEAD", "/events", {}, Json::object()).ok());
  auto reqs = stub_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_EQ(client_->GetStats().Requests, before.Requests + 2);
}

TEST_F(ClientTest, DecodingTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    std::map<std::string, std::string> want;
  };
  const std::map<std::string, std::string> seed{{"kept", "1"}};
  const Case cases[] = {
      {"object of texts",
       HttpReply(200, "OK", R"({"a":"b","c":"d"} trailing)"),
       true,
       {{"kept", "1"}, {"a", "b"}, {"c", "d"}}},
      {"declared length 0", HttpReply(200, "OK", ""), true, seed},
      {"undeclared and empty", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, seed},
      {"undeclared object",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"x\":\"y\"}",
       true,
       {{"kept", "1"}, {"x", "y"}}},
      {"null", HttpReply(200, "OK", "null"), true, seed},
      {"declared but blank", HttpReply(200, "OK", "  \r\n"), false, seed},
      {"not JSON", HttpReply(200, "OK", "<html>"), false, seed},
      {"truncated", HttpReply(200, "OK", R"({"a":"b")"), false, seed},
      {"number value", HttpReply(200, "OK", R"({"a":1})"), false, seed},
      {"array", HttpReply(200, "OK", R"(["a"])"), false, seed},
  };
  const Case* current = nullptr;
  Serve([&](const StubRequest&) { return current->reply; });
  for (const Case& c : cases) {
    current = &c;
    std::map<std::string, std::string> got = seed;
    DecodeTarget target = TextMapTarget(&got);
    Reply r = client_->makeRequest("GET", "/x", {}, Json::object(), &target);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ClientTest, ErrorStatusReplyIsStillDecodedButKeepsTheStatusError) {
  Answer(HttpReply(404, "Not Found", R"({"why":"gone"})"));
  std::map<std::string, std::string> got;
  DecodeTarget target = TextMapTarget(&got);
  Reply r = client_->makeRequest("GET", "/x", {}, Json::object(), &target);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("HTTP Status Code: 404 Not Found"));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"why", "gone"}}));
}

TEST_F(ClientTest, UnexpectedPayloadIsReported) {
  std::string body(80, 'a');
  body[0] = '\x01';
  body[1] = '"';
  body[2] = '\\';
  body[3] = '\xff';
  body[49] = '\n';
  body[50] = '\x02';  // past the cut
  Answer(HttpReply(201, "Created", body));
  RecordingLogger log;
  client_->Log = &log;
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, Json::object()).ok());
  ASSERT_EQ(log.lines.size(), 1u);
  std::string cut = "." + std::string("\"\\") + "." + std::string(45, 'a') + ".";
  EXPECT_EQ(log.lines[0], "POST /events unexpected payload[80] " + runtime::Quote(cut));

  // Not reported: without a Log, on an error status, or when decoded.
  client_->Log = nullptr;
  ASSERT_TRUE(client_->makeRequest("POST", "/events", {}, Json::object()).ok());
  client_->Log = &log;
  stub_.reset();
  Answer(HttpReply(500, "Internal Server Error", body));
  EXPECT_FALSE(client_->makeRequest("POST", "/events", {}, Json::object()).ok());
  stub_.reset();
  Answer(HttpReply(200, "OK", R"({"a":"b"})"));
  std::map<std::string, std::string> got;
  DecodeTarget target = TextMapTarget(&got);
  EXPECT_TRUE(client_->makeRequest("GET", "/x", {}, Json::object(), &target).ok());
  EXPECT_EQ(log.lines.size(), 1u);
  // Even a well-formed JSON reply is unexpected when nobody asked for one.
  EXPECT_TRUE(client_->makeRequest("POST", "/hosts/12/agents/qb-ruruz-query/checkin", {}, Json::object()).ok());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], R"(POST /hosts/12/agents/qb-ruruz-query/checkin unexpected payload[9] "{\"a\":\"b\"}")");
}

TEST_F(ClientTest, TokenNeverInALogLineOrError) {
  int n = 0;
  Serve([&n](const StubRequest&) {
    switch (n++) {
      case 0:
        return HttpReply(200, "OK", std::string("echo Bearer ") + kToken);
      case 1:
        return HttpReply(401, "Unauthorized", kToken);
      default:
        return HttpReply(302, "Found", "", "Location: http://127.0.0.1:1/\r\n");
    }
  });
  client_->Log = &WarnLog();
  qb::log::LogLevel level = qb::log::CurrentLevel();
  qb::log::SetLevel(qb::log::kDebug);
  qb::test::CaptureStderr capture;
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    Reply r = client_->makeRequest("POST", "/events", {}, Json::object());
    if (!r.ok()) errors.push_back(r.error().message());
  }
  SetApiBaseURL("http://127.0.0.1:1");  // nothing listens there
  Reply refused = client_->makeRequest("POST", "/events", {}, Json::object());
  std::string logged = capture.Stop();
  qb::log::SetLevel(level);

  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.Response);
  errors.push_back(refused.error().message());
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_THAT(logged, HasSubstr("POST /events unexpected payload[26]"));
  // The echoed payload is the one place where the token appears; the client
  // itself never puts it in a line or an error.
  std::string without_echo = logged;
  size_t at = without_echo.find("unexpected payload[26]");
  without_echo.erase(at, 60);
  EXPECT_THAT(without_echo, Not(HasSubstr(kToken)));
  for (const std::string& e : errors) EXPECT_THAT(e, Not(HasSubstr(kToken))) << e;
}

TEST_F(ClientTest, ErrorTextsMaskURLPasswords) {
  SetApiBaseURL("http://user:hunter2@127.0.0.1:1");
  Reply r = client_->makeRequest("POST", "/events", {}, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.error().message(), HasSubstr("user:xxxxx@127.0.0.1:1/v2/events"));
  // These texts are the check-in's and the digest upload's warnings.
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    for (const auto& url : {qb::test::ProxyURL, qb::test::SchemelessProxy}) {
      SetApiBaseURL(url(pw));
      Reply awkward = client_->makeRequest("POST", "/events", {}, Json::object());
      ASSERT_FALSE(awkward.ok());
      EXPECT_FALSE(qb::test::ShowsPassword(awkward.error().message())) << awkward.error().message();
    }
  }
}

TEST_F(ClientTest, HeaderValueWithLineBreakIsRefusedUnsent) {
  Answer(HttpReply(200, "OK", ""));
  auto bad = NewClient("abc\r\nX-Injected: 1");
  const Stats before = GetStats();
  Reply r = bad->makeRequest("POST", "/events", {}, Json::object());
  EXPECT_EQ(GetStats().Requests, before.Requests) << "an unsent request is not counted";
  EXPECT_FALSE(r.Response);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("abc")));
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(ClientTest, TimeOutEndsTheExchange) {
  Serve([](const StubRequest&) { return std::string(); });  // never answers
  client_->SetTimeout(std::chrono::milliseconds(200));
  Stats before = client_->GetStats();
  Reply r = client_->makeRequest("POST", "/events", {}, Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.Response);
  EXPECT_THAT(r.error().message(), HasSubstr("/v2/events"));
  EXPECT_EQ(client_->GetStats().Requests, before.Requests + 1);
}

TEST_F(ClientTest, ReplyBodyIsBounded) {
  // Receive buffers as small as the stub's, so that what the client read is
  // what the stub got out, give or take the bytes in flight.
  std::shared_ptr<xnet::Transport> installed = xnet::DefaultTransport();
  xnet::TransportSettings settings;
  settings.dial = [](runtime::Signal* cancel, const std::string& network, const std::string& address) {
    auto conn = xnet::Dial(cancel, network, address, xnet::kDialTimeout, runtime::Duration(0));
    if (conn) {
      const int buffer = 64 << 10;
      auto* socket = dynamic_cast<xnet::SocketConn*>(conn->get());
      if (socket) setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    return conn;
  };
  xnet::SetDefaultTransport(std::make_shared<xnet::LogTransport>(std::move(settings)));

  constexpr uint64_t kInFlight = 1 << 20;
  const std::string limit = "reply body larger than 16777216 bytes";
  struct Case {
    const char* name;
    bool chunked, endless;
    uint64_t total;
    bool ok;
    uint64_t max_sent;  // body bytes the stub may get out
  };
  const Case cases[] = {
      {"declared, at the bound", false, false, kMaxReplyBody, true, kMaxReplyBody},
      {"chunked, at the bound", true, false, kMaxReplyBody, true, kMaxReplyBody},
      {"declared one byte above: refused before its body", false, false, kMaxReplyBody + 1, false, kInFlight},
      {"declared 2^40: refused before its body", false, true, 2 * kMaxReplyBody, false, kInFlight},
      {"chunked without end: cut at the bound", true, true, 2 * kMaxReplyBody, false, kMaxReplyBody + kInFlight},
  };
  for (const Case& c : cases) {
    qb::test::LongConfigReply stub(c.chunked, c.endless, c.total);
    qb::test::Listener listener([&stub](int fd) { stub.Serve(fd); });
    SetApiBaseURL("http://" + listener.addr());
    ConfigReply r = client_->Agents.GetConfig(42, "qb-ruruz-query");
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r.Config["tag-blacklist"].size(), stub.ValueSize()) << c.name;
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr(limit)) << c.name;
      EXPECT_TRUE(r.Config.empty()) << c.name;
    }
    EXPECT_LE(stub.sent(), c.max_sent) << c.name;
  }
  xnet::SetDefaultTransport(installed);
}

TEST_F(ClientTest, HeadReplyDeclaringAHugeBodyIsNoError) {
  // A HEAD reply declares the length of a body it does not carry.
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
  Reply r = client_->makeRequest("HEAD", "/x", {}, Json::object());
  EXPECT_TRUE(r.ok()) << r.error().message();
}

// FakeTransport stands in for the installed transport and keeps each request.
class FakeTransport final : public xnet::Transport {
 public:
  runtime::Result<xnet::Response> RoundTrip(const xnet::Request& req) override {
    requests.push_back(req);
    xnet::Response r;
    r.status_code = 202;
    r.status = "202 Accepted";
    r.content_length = 0;
    return r;
  }
  std::vector<xnet::Request> requests;
};

TEST_F(ClientTest, SendsThroughTheTransportInstalledAtRequestTime) {
  std::shared_ptr<xnet::Transport> installed = xnet::DefaultTransport();
  auto fake = std::make_shared<FakeTransport>();
  xnet::SetDefaultTransport(fake);
  SetApiBaseURL("https://api.example.invalid/base");
  Reply r = client_->makeRequest("PUT", "/queries", {}, Json::array());
  xnet::SetDefaultTransport(installed);

  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.Response->Status, "202 Accepted");
  ASSERT_EQ(fake->requests.size(), 1u);
  const xnet::Request& q = fake->requests[0];
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.url, "https://api.example.invalid/base/v2/queries");
  EXPECT_EQ(q.timeout, kRequestTimeout);
  bool ok = false;
  EXPECT_EQ(qb::test::Gunzip(q.body, &ok), "[]");
  EXPECT_TRUE(ok);
}

TEST_F(ClientTest, CountsRequestsAndBytesPerEndpointGroup) {
  Answer(HttpReply(404, "Not Found", ""));
  struct Case {
    const char* path;
    const char* group;
  };
  const Case cases[] = {{"/hosts/12/agents/a/checkin", "hosts"},
                        {"/hosts", "hosts"},
                        {"/events", "events"},
                        {"/queries", "queries"},
                        {"/", "_"},
                        {"events", "_"},
                        {"//x", "_"}};
  Stats want;
  (void)client_->makeRequest("POST", "/events", {}, Json::object());
  const size_t empty_object = stub_->Requests().back().body.size();
  ++want.Requests;
  want.Bytes += empty_object;
  want.BytesPerGroup["events"] += empty_object;
  for (const Case& c : cases) {
    (void)client_->makeRequest("PUT", c.path, {}, Json{{"p", c.path}});
    size_t sent = stub_->Requests().back().body.size();
    ++want.Requests;
    want.Bytes += sent;
    want.BytesPerGroup[c.group] += sent;
  }
  // A failed exchange counts as well; a request that cannot be made does not.
  SetApiBaseURL("http://127.0.0.1:1");
  Reply refused = client_->makeRequest("POST", "/events", {}, Json::object());
  ASSERT_FALSE(refused.ok());
  ++want.Requests;
  want.Bytes += empty_object;
  want.BytesPerGroup["events"] += empty_object;
  for (const char* base : {"http://[::1", "ftp://127.0.0.1:1", "http:///no-host"}) {
    SetApiBaseURL(base);
    Reply unusable = client_->makeRequest("POST", "/events", {}, Json::object());
    ASSERT_FALSE(unusable.ok()) << base;
    EXPECT_FALSE(unusable.Response) << base;
  }

  Stats got = client_->GetStats();
  EXPECT_EQ(got.Requests, want.Requests);
  EXPECT_EQ(got.Bytes, want.Bytes);
  EXPECT_EQ(got.BytesPerGroup, want.BytesPerGroup);
}

TEST_F(ClientTest, GetStatsSumsEveryClientUnderConcurrency) {
  Answer(HttpReply(200, "OK", ""));
  auto other = NewClient(kToken);
  Stats before = GetStats();
  constexpr int kTasks = 4;
  constexpr int kEach = 25;
  runtime::WaitGroup done;
  done.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    Client* c = t % 2 ? other.get() : client_.get();
    runtime::Go("requests", [c, t, &done] {
      for (int i = 0; i < kEach; ++i) (void)c->makeRequest("POST", t < 2 ? "/events" : "/queries", {}, Json::object());
      done.Done();
    });
  }
  done.Wait();
  Stats after = GetStats();
  EXPECT_EQ(after.Requests - before.Requests, uint64_t{kTasks * kEach});
  uint64_t one = stub_->Requests().front().body.size();
  EXPECT_EQ(after.Bytes - before.Bytes, kTasks * kEach * one);
  EXPECT_EQ(after.BytesPerGroup["events"] - before.BytesPerGroup["events"], 2 * kEach * one);
  EXPECT_EQ(after.BytesPerGroup["queries"] - before.BytesPerGroup["queries"], 2 * kEach * one);
  EXPECT_EQ(client_->GetStats().Requests + other->GetStats().Requests, uint64_t{kTasks * kEach});
}

}  // namespace
}  // namespace qb::api_client
