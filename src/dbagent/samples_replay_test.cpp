// Real client traffic through the samples road: each committed capture of
// tests/fixtures/cql goes through the capture layer, the decoder and the
// event fan-out into the samples loop, whose digests are uploaded to a
// loopback HTTPS stand-in of the web API and logged to a query-log file.
// The expected samples, uploads and rows are worked out here from the
// decoded events by a model of the filter rules in force, written apart
// from the filters themselves.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "config/test_fixture.h"
#include "dbagent/samples.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "queryagent/fanout.h"
#include "queryagent/filter/filter_testing.h"
#include "runtime/go.h"
#include "support/fixtures.h"
#include "support/http_stub.h"
#include "support/log.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/timezone.h"
#include "xnet/transport.h"

namespace qb::dbagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::query::QueryEvent;
using proto::query::QueryEventPtr;
using S = SampleDigestState;

// The password of every recorded scenario; no output may hold it.
constexpr std::string_view kPasswordMarker = "Pw-Marker-5d1f0c";

using qb::test::FixtureDir;

// Each call of Now is one second later: every event is judged in a second
// of its own, so no per-second budget of the filters is ever reached.
struct SteppingClock final : runtime::FakeClock {
  using FakeClock::FakeClock;
  runtime::WallTime Now() override {
    Advance(1s);
    return FakeClock::Now();
  }
};

// ApiStub is an HTTPS stand-in of the web API: it records the method, path
// and inflated body of every request and answers 200.
class ApiStub {
 public:
  ApiStub() : pki_(qb::test::MakePki()) {
    ctx_ = qb::test::NewServerContext(pki_);
    listener_ = std::make_unique<qb::test::Listener>([this](int fd) { Serve(fd); });
  }
  ~ApiStub() {
    listener_.reset();
    SSL_CTX_free(ctx_);
  }
  const std::string& CaPem() const { return pki_.ca_pem; }
  std::string BaseURL() const { return "https://" + listener_->addr(); }

  struct Request {
    std::string method, target, body;
  };
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        std::string head = qb::test::ReadHeadWith([ssl](char* c) { return SSL_read(ssl, c, 1) == 1; });
        if (head.empty()) break;
        size_t length = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = lower.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
        std::string body(length, '\0');
        size_t got = 0;
        while (got < length) {
          int n = SSL_read(ssl, body.data() + got, static_cast<int>(length - got));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        bool ok = false;
        std::string inflated = qb::test::Gunzip(body, &ok);
        {
          std::lock_guard<std::mutex> g(mu_);
          const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
          requests_.push_back({head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), ok ? inflated : body});
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  qb::test::Pki pki_;
  SSL_CTX* ctx_;
  std::unique_ptr<qb::test::Listener> listener_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// What the model expects of one run.
struct Expected {
  std::vector<S> states;
  std::vector<api_client::QuerySample> samples;
  std::vector<std::pair<uint64_t, std::string>> digests;  // in queuing order
  std::string log;
};

std::string CsvField(const std::string& f) {
  const bool quote =
      f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
  if (!quote) return f;
  std::string out = "\"";
  for (char c : f) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Model of the chain with the settings of this test: sample-interval so
// long that only a family's first sighting is picked, no rate limit, no
// optional filters; slow (> 1 s), failed and warned executions important.
Expected Model(const std::vector<QueryEventPtr>& events, const Options& opts) {
  Expected want;
  std::set<uint64_t> queued, seen;
  for (const QueryEventPtr& p : events) {
    const QueryEvent& e = *p;
    if (e.IsBlacklisted()) continue;
    if (!e.Digest().empty() && e.QueryID() != 0 && queued.insert(e.QueryID()).second) {
      want.states.push_back(S::kDigestSent);
      want.digests.emplace_back(e.QueryID(), e.Digest());
      want.log += CsvField(QueryLogTime(e.Timestamp())) + "," + std::to_string(e.QueryID()) + "," +
                  CsvField(e.Digest()) + "," + CsvField(e.Text()) + "\n";
    }
    bool explain = false;
    for (const auto& t : e.Tags()) explain |= t.Name == "qbopts" && t.Value == "sampleexplain";
    const bool eligible =
        (e.Action() == "query" || e.Action() == "execute") && !e.IsCursorOp() && (e.TextIsEmpty() || !explain);
    if (!eligible) {
      want.states.push_back(S::kSampleDropped);
      continue;
    }
    const bool important = e.Duration() > 1s || !e.Error().empty() || e.Warnings() != 0;
    const bool first = seen.insert(e.QueryID()).second;
    if (important) want.states.push_back(S::kSampleImportant);
    if (!important && !first) {
      want.states.push_back(S::kSampleDropped);
      continue;
    }
    if (e.QueryID() == 0) continue;
    const size_t limit = static_cast<size_t>(important ? opts.max_important_sample_length : opts.max_sample_length);
    api_client::QuerySample s;
    s.Query = e.QueryID();
    s.Database = e.Database();
    s.User = e.User();
    s.Origin = e.Origin();
    s.Host = opts.host_id;
    s.Ts = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
    s.Latency = static_cast<double>(e.Duration().count()) / 1e9;
    s.Text = e.Text().substr(0, limit);
    s.Truncated = e.Text().size() > limit;
    s.SampleError = e.Error();
    s.SampleWarnings = e.Warnings();
    s.TextEmptyReason = e.TextEmptyReason();
    want.samples.push_back(s);
    want.states.push_back(S::kSampleSent);
  }
  return want;
}

// WebApi points the process's web API client at a fresh HTTPS stub.
class WebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_transport_ = xnet::DefaultTransport();
    xnet::TransportSettings ts;
    ts.root_cas = stub_.CaPem();
    xnet::SetDefaultTransport(std::make_shared<xnet::LogTransport>(ts));
    api_client::SetApiBaseURL(stub_.BaseURL());
  }
  void TearDown() override {
    api_client::SetApiBaseURL(std::string(api_client::kDefaultApiBaseURL));
    xnet::SetDefaultTransport(saved_transport_);
  }

  qb::test::TimeZone utc_{"UTC"};
  ApiStub stub_;
  std::shared_ptr<xnet::Transport> saved_transport_;
};

class SamplesReplay : public WebApi, public ::testing::WithParamInterface<std::string> {};

TEST_F(WebApi, DigestWithInvalidUtf8IsUploadedWithAReplacementCharacter) {
  qb::test::LogLines logs;
  checkin::Registry registry;
  auto tick = std::make_shared<core::polytick::TickChan>(1);
  runtime::Signal ended;
  auto queue = queries::NewDigestQueue(
      {500, 20000, 0}, queries::WebQueries(api_client::NewClient("test-token")), tick, [&] { ended.Close(); },
      registry);
  ASSERT_EQ(queue->QueueQueryDigest({255, 0, "", "select \xff from t"}), queries::QueueStatus::kDigestQueued);
  tick->Send(runtime::WallTime{});
  tick->Send(runtime::WallTime{});  // taken once the first tick's batch is done
  tick->Close();
  ASSERT_TRUE(ended.WaitUntil(runtime::SystemClock().Mono() + 30s));
  std::vector<ApiStub::Request> reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "[{\"id\":\"255\",\"created\":0,\"type\":\"\",\"digest\":\"select \xef\xbf\xbd from t\"}]");
  EXPECT_EQ(logs.Text().find("error sending"), std::string::npos) << logs.Text();
  const std::string status = registry.Status("SendDigestsToAPI");
  EXPECT_TRUE(status == "OK" || status == "ExitedOK") << status;
  queue->Close();
}

TEST_P(SamplesReplay, SamplesUploadsAndRows) {
  qb::test::LogLines logs;  // DEBUG: every line the road writes is checked for secrets
  qb::test::TempDir dir;
  Options opts;
  opts.host_id = 42;
  opts.sample_interval = 1e9;
  opts.sample_rate_limit = 0;
  opts.query_log = dir.path + "/queries.csv";
  auto writer = OpenCsvFile(opts.query_log);
  ASSERT_TRUE(writer.ok());
  SteppingClock clock{queryagent::filter::testing::At(queryagent::filter::testing::kT0)};
  queryagent::filter::testing::FixedUniform uniform;
  queryagent::filter::extraFilters.clear();
  ASSERT_TRUE(dynamic_cast<const queryagent::filter::DummyFilter*>(queryagent::filter::patternFilter.get()));

  checkin::Registry registry;
  auto tick = std::make_shared<core::polytick::TickChan>(1);
  runtime::Signal uploaderEnded;
  auto queue = queries::NewDigestQueue(
      {500, 20000, 0}, queries::WebQueries(api_client::NewClient("test-token")), tick, [&] { uploaderEnded.Close(); },
      registry);

  // Capture → decoder → fan-out, one output to the samples loop and one to
  // the model's record of the same events.
  proto::ruruz::clearPrepStmts();
  auto input = std::make_shared<proto::query::EventQueue>(proto::query::kQueryEventsCapacity);
  auto outs = queryagent::FanOut(input, 1024, 2, 0);
  api_client::SampleQueue samples(8192);
  StateQueue states(1 << 16);
  std::vector<QueryEventPtr> seen;
  runtime::Signal loopEnded, recorded;
  runtime::Go("replay samples loop", [&] {
    SampleStats(*outs[0], *queue, &samples, &states, SampleEnv{&clock, &uniform, &opts, writer->get()});
    loopEnded.Close();
  });
  runtime::Go("replay recorder", [&] {
    while (auto e = outs[1]->Recv()) seen.push_back(*e);
    recorded.Close();
  });
  auto sniffer =
      proto::tcp::sniffer::NewTcpDumpSniffer((FixtureDir() / (GetParam() + ".pcap")).string(), "127.0.0.1:9042", {},
                                             proto::ruruz::connectionHandlerFactory(input.get()));
  ASSERT_TRUE(sniffer.ok()) << sniffer.error().message();
  (*sniffer)->Run(8000);
  input->Close();
  loopEnded.Wait();
  recorded.Wait();
  ASSERT_FALSE(seen.empty());

  // The uploader sends one batch a tick; then the driver's order: ticks
  // end first, then the queue closes.
  for (int i = 0; i < 8; ++i) tick->Send(runtime::WallTime{});
  tick->Send(runtime::WallTime{});  // taken once the last batch is done
  tick->Close();
  queue->Close();
  ASSERT_TRUE(uploaderEnded.WaitUntil(runtime::SystemClock().Mono() + 30s));
  {
    std::lock_guard<std::mutex> lock((*writer)->Mutex());
    ASSERT_TRUE((*writer)->Close().ok());
  }

  const Expected want = Model(seen, opts);
  EXPECT_FALSE(want.samples.empty());
  EXPECT_FALSE(want.digests.empty());
  states.Close();
  std::vector<S> gotStates;
  while (auto s = states.Recv()) gotStates.push_back(*s);
  EXPECT_EQ(gotStates, want.states);

  samples.Close();
  std::vector<std::shared_ptr<const api_client::QuerySample>> got;
  while (auto s = samples.Recv()) got.push_back(*s);
  ASSERT_EQ(got.size(), want.samples.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const api_client::QuerySample &g = *got[i], &w = want.samples[i];
    SCOPED_TRACE(w.Text);
    EXPECT_EQ(g.Query, w.Query);
    EXPECT_EQ(g.Database, w.Database);
    EXPECT_EQ(g.User, w.User);
    EXPECT_EQ(g.Origin, w.Origin);
    EXPECT_EQ(g.Host, w.Host);
    EXPECT_EQ(g.Ts, w.Ts);
    EXPECT_DOUBLE_EQ(g.Latency, w.Latency);
    EXPECT_EQ(g.Text, w.Text);
    EXPECT_EQ(g.Truncated, w.Truncated);
    EXPECT_EQ(g.SampleError, w.SampleError);
    EXPECT_EQ(g.SampleWarnings, w.SampleWarnings);
    EXPECT_EQ(g.TextEmptyReason, w.TextEmptyReason);
    EXPECT_EQ(g.Text.find(kPasswordMarker), std::string::npos);
  }

  // Every new digest uploaded exactly once, in queuing order.
  std::vector<std::pair<uint64_t, std::string>> uploaded;
  for (const ApiStub::Request& r : stub_.Requests()) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, "/v2/queries");
    EXPECT_EQ(r.body.find(kPasswordMarker), std::string::npos);
    nlohmann::json batch = nlohmann::json::parse(r.body);
    for (const auto& q : batch) uploaded.emplace_back(std::stoull(q.at("id").get<std::string>()), q.at("digest"));
  }
  EXPECT_EQ(uploaded, want.digests);

  const std::string log = qb::config::testing::ReadAll(opts.query_log);
  EXPECT_EQ(log, want.log);
  EXPECT_EQ(log.find(kPasswordMarker), std::string::npos);
  const std::string lines = logs.Text();
  EXPECT_EQ(lines.find(kPasswordMarker), std::string::npos);
  EXPECT_EQ(lines.find("error sending"), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Captures, SamplesReplay, ::testing::ValuesIn(qb::test::FixtureCaptures()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace qb::dbagent
