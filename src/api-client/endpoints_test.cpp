#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api-client/client.h"
#include "api-client/records.h"
#include "support/http_stub.h"
#include "support/passwords.h"

namespace qb::api_client {
namespace {

using qb::test::HttpReply;
using qb::test::StubRequest;
using qb::test::StubServer;
using ::testing::HasSubstr;

std::string Dump(const Json& j) { return j.dump(); }

TEST(Records, AgentStatusKeysInFieldOrder) {
  AgentStatus s{4242,     "1.7.916",  1700000000,
                "abc123", 1700000060, {{"SendLoop", "OK", "", 1700000059}, {"Pcap", "Error", "ev-1", 1700000001}}};
  EXPECT_EQ(Dump(ToJson(s)),
            R"({"pid":4242,"version":"1.7.916","started":1700000000,"sha":"abc123","ts":1700000060,"tasks":[)"
            R"({"name":"SendLoop","status":"OK","event":"","ts":1700000059},)"
            R"({"name":"Pcap","status":"Error","event":"ev-1","ts":1700000001}]})");
  EXPECT_EQ(Dump(ToJson(AgentStatus{})), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})");
}

TEST(Records, AgentFeatureAttributesOnlyWhenPresentAndSorted) {
  AgentFeature f{"Query Metrics", "On-host query metrics", "Ok", "info", "", {}, 17};
  EXPECT_EQ(Dump(ToJson(f)),
            R"({"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
            R"("extra":"","ts":17})");
  f.Attributes = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(Dump(ToJson(f)),
            R"({"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
            R"("extra":"","attributes":{"a":"2","z":"1"},"ts":17})");
}

TEST(Records, EventZeroValuesAndOmittedKeys) {
  Event e;
  e.Start = 5;
  e.UUID = "u";
  e.Host = 12;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Level = "info";
  e.Message = "m";
  EXPECT_EQ(Dump(ToJson(e)), R"({"start":5,"uuid":"u","host":12,"type":"Agent Startup","group":"system","metric":"",)"
                             R"("duration":0.0,"level":"info","score":0.0,"digest":"0","message":"m","meta":""})");
  e.Category = "c";
  e.Action = "a";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Duration = 1.5;
  EXPECT_EQ(Dump(ToJson(e)),
            R"({"start":5,"uuid":"u","host":12,"type":"Agent Startup","category":"c","group":"system",)"
            R"("metric":"","duration":1.5,"level":"info","score":0.0,"digest":"18446744073709551615",)"
            R"("message":"m","meta":"","action":"a","alert":3,"internal":true,"resolved":true})");
}

TEST(Records, QueryIdAsStringAndConfigElems) {
  EXPECT_EQ(Dump(ToJson(Query{std::numeric_limits<uint64_t>::max(), 0, "", "select ?"})),
            R"({"id":"18446744073709551615","created":0,"type":"","digest":"select ?"})");
  ConfigData c{{{"b", {"2", "", false}}, {"a", {"1", "cmdline", true}}}};
  EXPECT_EQ(Dump(ToJson(c)), R"({"Elems":{"a":{"value":"1","source":"cmdline","sensitive":true},"b":{"value":"2"}}})");
}

TEST(Records, InvalidUtf8IsReplacedNotFatal) {
  Query q{1, 0, "", std::string("a\xff") + "b"};
  EXPECT_EQ(ToJson(q).dump(-1, ' ', false, Json::error_handler_t::replace),
            "{\"id\":\"1\",\"created\":0,\"type\":\"\",\"digest\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Each endpoint test answers with `reply_` and inspects what was sent.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApiBaseURL(stub_.BaseURL()); }
  void TearDown() override { SetApiBaseURL(std::string(kDefaultApiBaseURL)); }

  StubRequest Sent() {
    auto reqs = stub_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? StubRequest{} : reqs.back();
  }
  static std::string Body(const StubRequest& q) {
    bool ok = false;
    std::string body = qb::test::Gunzip(q.body, &ok);
    EXPECT_TRUE(ok) << "body is not gzip";
    EXPECT_EQ(q.Header("Content-Encoding"), "gzip");
    return body;
  }

  std::string reply_ = HttpReply(200, "OK", "");
  StubServer stub_{[this](const StubRequest&) { return reply_; }};
  std::shared_ptr<Client> client_ = NewClient("t0ken");
};

TEST_F(EndpointTest, CheckIn) {
  AgentStatus s{1, "v", 2, "sha", 3, {}};
  ASSERT_TRUE(client_->Agents.CheckIn(12, "qb-ruruz-query", s).ok());
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v2/hosts/12/agents/qb-ruruz-query/checkin");
  EXPECT_EQ(Body(q), Dump(ToJson(s)));
  EXPECT_EQ(client_->GetStats().BytesPerGroup.count("hosts"), 1u);
}

TEST_F(EndpointTest, PublishFeatures) {
  std::vector<AgentFeature> fs{{"A", "a", "Ok", "info", "", {}, 1}, {"B", "b", "Disabled", "?", "x", {}, 2}};
  ASSERT_TRUE(client_->Agents.PublishFeatures(18446744073709551615ull, "agent", fs).ok());
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v2/hosts/18446744073709551615/agents/agent/features");
  EXPECT_EQ(Body(q), "[" + Dump(ToJson(fs[0])) + "," + Dump(ToJson(fs[1])) + "]");
}

TEST_F(EndpointTest, GetConfig) {
  reply_ = HttpReply(200, "OK", R"({"max-conn":"9000"})");
  ConfigReply r = client_->Agents.GetConfig(12, "qb-ruruz-query");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.Config, (std::map<std::string, std::string>{{"max-conn", "9000"}}));
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/v2/hosts/12/agents/qb-ruruz-query/config");
  EXPECT_EQ(Body(q), "{}");
}

TEST_F(EndpointTest, GetConfigReplies) {
  struct Case {
    std::string reply;
    bool ok;
    size_t entries;
  };
  const Case cases[] = {
      {HttpReply(200, "OK", ""), true, 0},
      {HttpReply(200, "OK", R"({"a":"1","b":"2"})"), true, 2},
      {HttpReply(200, "OK", R"({"a":1})"), false, 0},
      {HttpReply(403, "Forbidden", R"({"a":"1"})"), false, 1},
  };
  for (const Case& c : cases) {
    reply_ = c.reply;
    ConfigReply r = client_->Agents.GetConfig(1, "a");
    EXPECT_EQ(r.ok(), c.ok) << c.reply;
    EXPECT_EQ(r.Config.size(), c.entries) << c.reply;
  }
}

TEST_F(EndpointTest, ReportConfigMasksSecrets) {
  ConfigData c;
  c.Elems = {
      {"secret-", {"v1", "cfgfile", false}},
      {"secret-key", {"v2", "", false}},
      {"secret-empty", {"", "environ", false}},
      {"api-token", {"tok", "environ", true}},
      {"sensitive-empty", {"", "", true}},
      {"my-secret-x", {"v3", "", false}},
      {"secret", {"v4", "", false}},
      {"max-conn", {"8000", "", false}},
      {"proxy-uri", {"socks5://u:hunter2@h:1080", "cmdline", false}},
      {"api-uri", {"https://agent:pw@api.example/base", "", false}},
  };
  const ConfigData original = c;
  reply_ = HttpReply(200, "OK", R"({"status":"ok"})");
  ASSERT_TRUE(client_->Agents.ReportConfig(12, "qb-ruruz-query", c).ok());
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.target, "/v2/hosts/12/agents/qb-ruruz-query/config/current?version=1");
  ConfigData want = original;
  want.Elems["secret-"].Value = "secret";
  want.Elems["secret-key"].Value = "secret";
  want.Elems["api-token"].Value = "secret";
  want.Elems["proxy-uri"].Value = "socks5://u:xxxxx@h:1080";
  want.Elems["api-uri"].Value = "https://agent:xxxxx@api.example/base";
  EXPECT_EQ(Body(q), Dump(ToJson(want)));
  EXPECT_EQ(Body(q).find("hunter2"), std::string::npos);
  EXPECT_EQ(Dump(ToJson(c)), Dump(ToJson(original))) << "the caller's record changed";
}

// A URL need not parse to have its password masked: the API's configuration
// may fill proxy-uri after the network was set up.
TEST_F(EndpointTest, ReportConfigMasksAwkwardPasswords) {
  reply_ = HttpReply(200, "OK", "{}");
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    for (const auto& shape : {qb::test::ProxyURL, qb::test::SchemelessProxy}) {
      const std::string url = shape(pw);
      ConfigData c;
      c.Elems = {{"proxy-uri", {url, "api", false}}, {"api-uri", {url, "cmdline", false}}};
      ASSERT_TRUE(client_->Agents.ReportConfig(12, "qb-ruruz-query", c).ok());
      const std::vector<StubRequest> sent = stub_.Requests();
      ASSERT_FALSE(sent.empty());
      const std::string body = Body(sent.back());
      EXPECT_FALSE(qb::test::ShowsPassword(body)) << body;
      EXPECT_THAT(body, HasSubstr(Dump(Json(shape("xxxxx"))))) << body;
    }
  }
}

TEST_F(EndpointTest, ReportConfigDecodesItsReply) {
  struct Case {
    std::string reply;
    bool ok;
  };
  const Case cases[] = {
      {HttpReply(200, "OK", ""), true},
      {HttpReply(200, "OK", "{}"), true},
      {HttpReply(200, "OK", R"({"a":"b"})"), true},
      {HttpReply(200, "OK", R"({"a":true})"), false},
      {HttpReply(200, "OK", "accepted"), false},
  };
  for (const Case& c : cases) {
    reply_ = c.reply;
    EXPECT_EQ(client_->Agents.ReportConfig(1, "a", ConfigData{}).ok(), c.ok) << c.reply;
  }
}

TEST_F(EndpointTest, SendProfileAsBase64String) {
  std::string data("\x00\x01\x02\xff", 4);
  ASSERT_TRUE(client_->Agents.SendProfile(3, "agent", "heap", data).ok());
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v2/hosts/3/agents/agent/profiles/heap");
  EXPECT_EQ(Body(q), R"("AAEC/w==")");
}

TEST_F(EndpointTest, SendProfileLongerThanOneEncodingPiece) {
  std::string data(3 * 16384 * 2 + 1, 'x');
  ASSERT_TRUE(client_->Agents.SendProfile(3, "agent", "cpu", data).ok());
  std::string body = Body(Sent());
  std::string groups;
  for (int i = 0; i < 16384 * 2; ++i) groups += "eHh4";
  EXPECT_EQ(body, "\"" + groups + "eA==\"");
}

TEST_F(EndpointTest, CreateDefaultsTheGroup) {
  Event e;
  e.Type = "Agent Startup";
  ASSERT_TRUE(client_->Events.Create(e).ok());
  EXPECT_EQ(e.Group, "system");
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v2/events");
  EXPECT_THAT(Body(q), HasSubstr(R"("group":"system")"));

  Event g;
  g.Group = "rates";
  ASSERT_TRUE(client_->Events.Create(g).ok());
  EXPECT_EQ(g.Group, "rates");
  EXPECT_THAT(Body(stub_.Requests().back()), HasSubstr(R"("group":"rates")"));
}

TEST_F(EndpointTest, IllFormedUtf8IsSentReplaced) {
  const std::string bad = "\xff\xfe";
  const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD";
  Event e;
  e.Message = "m" + bad;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  ASSERT_TRUE(client_->Queries.BulkCreate({{1, 0, "", "d" + bad}}).ok());
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(Body(reqs[0]), HasSubstr("\"message\":\"m" + replaced + "\""));
  EXPECT_EQ(Body(reqs[1]), "[{\"id\":\"1\",\"created\":0,\"type\":\"\",\"digest\":\"d" + replaced + "\"}]");
  const Stats st = client_->GetStats();
  EXPECT_EQ(st.Requests, 2u);
  EXPECT_EQ(st.BytesPerGroup.at("events"), reqs[0].body.size());
  EXPECT_EQ(st.BytesPerGroup.at("queries"), reqs[1].body.size());
}

TEST_F(EndpointTest, BulkCreate) {
  std::vector<Query> qs{{std::numeric_limits<uint64_t>::max(), 0, "", "select * from t where k = ?"}, {7, 0, "", ""}};
  ASSERT_TRUE(client_->Queries.BulkCreate(qs).ok());
  StubRequest q = Sent();
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.target, "/v2/queries");
  EXPECT_EQ(Body(q), R"([{"id":"18446744073709551615","created":0,"type":"","digest":"select * from t where k = ?"},)"
                     R"({"id":"7","created":0,"type":"","digest":""}])");
  EXPECT_GT(client_->GetStats().BytesPerGroup["queries"], 0u);
}

TEST_F(EndpointTest, DryRunSendsNoWrites) {
  client_->SetReadOnly(true);
  Event e;
  EXPECT_TRUE(client_->Events.Create(e).ok());
  EXPECT_TRUE(client_->Agents.CheckIn(1, "a", AgentStatus{}).ok());
  EXPECT_TRUE(client_->Queries.BulkCreate({}).ok());
  EXPECT_TRUE(stub_.Requests().empty());
  // The configuration fetch is a GET and still goes out.
  reply_ = HttpReply(200, "OK", R"({"a":"b"})");
  ConfigReply r = client_->Agents.GetConfig(1, "a");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Config.size(), 1u);
  EXPECT_EQ(stub_.Requests().size(), 1u);
}

}  // namespace
}  // namespace qb::api_client
