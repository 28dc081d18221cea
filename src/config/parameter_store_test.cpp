#include "config/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "config/test_fixture.h"
#include "support/tempdir.h"

namespace qb::config {
namespace {

using qb::test::TempDir;
using ::testing::HasSubstr;
using testing::Registry;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kKey[] = "AKIDLOOPBACKTEST";
constexpr char kSecret[] = "loopback/secret/key";
constexpr char kRegion[] = "eu-north-1";

// Stub runs ssm_stub.py on loopback for one test.
class Stub {
 public:
  explicit Stub(Json setup) {
    setup["log"] = dir_.path + "/requests.jsonl";
    if (!setup.contains("access_key")) setup["access_key"] = kKey;
    if (!setup.contains("secret_key")) setup["secret_key"] = kSecret;
    if (!setup.contains("region")) setup["region"] = kRegion;
    std::string setup_path = dir_.Write("setup.json", setup.dump());
    log_ = setup["log"];
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "testdata" / "ssm_stub.py").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), setup_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // The first line is the port; give the interpreter ten seconds.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    for (int tries = 0; tries < 100 && line.find('\n') == std::string::npos; ++tries) {
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~Stub() {
    if (stdin_ >= 0) close(stdin_);  // the stub ends when its stdin closes
    if (pid_ <= 0) return;
    for (int tries = 0; tries < 300; ++tries) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::istringstream in(testing::ReadAll(log_));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// BaseEnv keeps everything on loopback and away from the host's own files.
Env BaseEnv(const Stub& stub, const TempDir& home) {
  return {{"HOME", home.path},     {"AWS_EC2_METADATA_DISABLED", "true"}, {"AWS_ENDPOINT_URL_SSM", stub.url()},
          {"AWS_REGION", kRegion}, {"AWS_ACCESS_KEY_ID", kKey},           {"AWS_SECRET_ACCESS_KEY", kSecret}};
}

Json Page(const std::string& path, const std::string& token,
          const std::vector<std::pair<std::string, std::string>>& params, const std::string& next) {
  Json reply;
  reply["Parameters"] = Json::array();
  for (const auto& [n, v] : params) reply["Parameters"].push_back({{"Name", n}, {"Value", v}, {"Type", "String"}});
  if (!next.empty()) reply["NextToken"] = next;
  return {{"path", path}, {"token", token}, {"reply", reply}};
}

std::string Today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

TEST(ParameterStoreTest, SignedRequest) {
  Stub stub(Json{{"pages", Json::array({Page("/a/", "", {{"/a/max-conn", "5"}}, "")})}});
  ASSERT_GT(stub.port(), 0);
  TempDir home;
  auto client = NewSsmClient(Lookup(BaseEnv(stub, home)));
  ASSERT_TRUE(client);
  auto page = client->GetParametersByPath("/a/", "");
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->Parameters.size(), 1u);
  EXPECT_EQ(page->Parameters[0].Name, "/a/max-conn");
  EXPECT_EQ(page->Parameters[0].Value, "5");
  EXPECT_EQ(page->NextToken, "");

  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["verdict"], "ok");
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/");
  EXPECT_EQ(r["body"], R"({"Path":"/a/","WithDecryption":true})");
  EXPECT_EQ(r["headers"]["x-amz-target"], "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(r["headers"]["content-type"], "application/x-amz-json-1.1");
  EXPECT_THAT(r["headers"]["authorization"].get<std::string>(),
              StartsWith(std::string("AWS4-HMAC-SHA256 Credential=") + kKey + "/" + Today() + "/" + kRegion +
                         "/ssm/aws4_request"));
  EXPECT_FALSE(r["headers"].contains("x-amz-security-token"));
}

TEST(ParameterStoreTest, TheOracleRefusesAWrongSignature) {
  Stub stub(Json::object());
  TempDir home;
  Env env = BaseEnv(stub, home);
  env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  auto page = NewSsmClient(Lookup(env))->GetParametersByPath("/a/", "");
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(page.error().message(), HasSubstr("StatusCode: 400, InvalidSignatureException: signature"));
}

TEST(ParameterStoreTest, SessionTokenIsSentAndSigned) {
  Stub stub(Json{{"token", "session-token-1"}});
  TempDir home;
  Env env = BaseEnv(stub, home);
  env["AWS_SESSION_TOKEN"] = "session-token-1";
  auto page = NewSsmClient(Lookup(env))->GetParametersByPath("/a/", "");
  ASSERT_TRUE(page.ok()) << page.error().message();
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["verdict"], "ok");
  EXPECT_EQ(reqs[0]["headers"]["x-amz-security-token"], "session-token-1");
}

TEST(ParameterStoreTest, ParseReadsEveryPageOfEveryPrefix) {
  Stub stub(Json{{"pages", Json::array({
                               Page("/a/", "", {{"/a/max-conn", "1"}}, "T1"),
                               Page("/a/", "T1", {}, "T2"),
                               Page("/a/", "T2", {{"/a/query-log", "from-a"}, {"/a/MAX_CONN", "9"}}, ""),
                               Page("/b/", "", {{"/b/max-conn", "2"}, {"/b/api-uri", "https://b.invalid"}}, ""),
                           })}});
  TempDir home;
  Registry r;
  Env env = BaseEnv(stub, home);
  r.cfg.NewParameterStore = [env] { return NewSsmClient(Lookup(env)); };
  std::vector<std::string> args{"-parameter-store-prefix=/a,/b"};
  Status st = r.cfg.Parse(args);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.opts.max_conn, 1);
  EXPECT_EQ(r.cfg.sources["max-conn"], "awsps");
  EXPECT_EQ(r.opts.query_log, "from-a");
  EXPECT_EQ(r.cfg.sources["query-log"], "awsps");
  EXPECT_EQ(r.opts.api_uri, "https://b.invalid");

  std::vector<std::string> bodies;
  for (const Json& req : stub.Requests()) {
    EXPECT_EQ(req["verdict"], "ok");
    bodies.push_back(req["body"]);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"Path":"/a/","WithDecryption":true})",
                        R"({"Path":"/a/","WithDecryption":true,"NextToken":"T1"})",
                        R"({"Path":"/a/","WithDecryption":true,"NextToken":"T2"})",
                        R"({"Path":"/b/","WithDecryption":true})",
                    }));
}

TEST(ParameterStoreTest, ReplyWithIllFormedUtf8) {
  Json page = Page("/a/", "", {}, "");
  page["raw"] = std::string(R"({"Parameters":[{"Name":"/a/query-log","Value":"a)") + "\u00ff" + R"(b"}]})";
  Stub stub(Json{{"pages", Json::array({page})}});
  TempDir home;
  auto got = NewSsmClient(Lookup(BaseEnv(stub, home)))->GetParametersByPath("/a/", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Parameters.size(), 1u);
  EXPECT_EQ(got->Parameters[0].Value,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ParameterStoreTest, ErrorReplyFailsTheParse) {
  Stub stub(
      Json{{"fail", {{"status", 400}, {"type", "com.amazon.coral#AccessDeniedException"}, {"message", "no access"}}}});
  TempDir home;
  Registry r;
  Env env = BaseEnv(stub, home);
  r.cfg.NewParameterStore = [env] { return NewSsmClient(Lookup(env)); };
  std::vector<std::string> args{"-parameter-store-prefix=/a", "-help"};
  Status st = r.cfg.Parse(args);  // the failing store comes before -help
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "operation error SSM: GetParametersByPath, StatusCode: 400, AccessDeniedException: no access");
}

TEST(ParameterStoreTest, EnvironmentProxiesAreIgnored) {
  Stub stub(Json::object());
  TempDir home;
  const char* vars[] = {"http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto page = NewSsmClient(Lookup(BaseEnv(stub, home)))->GetParametersByPath("/a/", "");
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(stub.Requests().size(), 1u);
}

TEST(ParameterStoreTest, Region) {
  TempDir home;
  std::string config = home.Write("config",
                                  "# comment\n[default]\nregion = us-west-2\n\n[profile p]\nregion=ap-south-1\n"
                                  "s3 =\n  max_concurrent_requests = 4\n");
  std::string malformed = home.Write("bad", "[default]\nregion us-west-2\n");
  struct Case {
    Env env;
    bool client;
  } cases[] = {
      {{{"AWS_REGION", "r1"}}, true},
      {{{"AWS_DEFAULT_REGION", "r2"}}, true},
      {{{"AWS_CONFIG_FILE", config}}, true},
      {{{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "p"}}, true},
      {{{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "nosuch"}}, false},
      {{{"AWS_CONFIG_FILE", malformed}}, false},
      {{{"HOME", home.path}}, false},  // no ~/.aws/config
      {{}, false},
  };
  for (Case& c : cases) {
    if (!c.env.count("HOME")) c.env["HOME"] = home.path + "/nowhere";
    EXPECT_EQ(NewSsmClient(Lookup(c.env)) != nullptr, c.client) << ::testing::PrintToString(c.env);
  }

  // The region found is the one that signs.
  Stub stub(Json{{"region", "ap-south-1"}});
  Env env = BaseEnv(stub, home);
  env.erase("AWS_REGION");
  env["AWS_CONFIG_FILE"] = config;
  env["AWS_PROFILE"] = "p";
  env["AWS_SHARED_CREDENTIALS_FILE"] = home.path + "/nocreds";
  auto page = NewSsmClient(Lookup(env))->GetParametersByPath("/a/", "");
  EXPECT_TRUE(page.ok()) << page.error().message();
}

TEST(ParameterStoreTest, CredentialChain) {
  Stub stub(Json{{"token", "container-token"},
                 {"container",
                  {{"path", "/creds"},
                   {"auth", "container-auth"},
                   {"creds", {{"AccessKeyId", kKey}, {"SecretAccessKey", kSecret}, {"Token", "container-token"}}}}}});
  TempDir home;
  std::string file = home.Write("credentials", std::string("[default]\naws_access_key_id = wrong\n"
                                                           "aws_secret_access_key = wrong\n[p]\naws_access_key_id = ") +
                                                   kKey + "\naws_secret_access_key = " + kSecret +
                                                   "\naws_session_token = container-token\n");
  auto verdict = [&](Env env) {
    auto page = NewSsmClient(Lookup(std::move(env)))->GetParametersByPath("/a/", "");
    return page.ok() ? std::string("ok") : page.error().message();
  };
  Env base = BaseEnv(stub, home);
  base["AWS_SESSION_TOKEN"] = "container-token";
  {
    Env env = base;  // the environment wins over the file's wrong default
    env["AWS_SHARED_CREDENTIALS_FILE"] = file;
    EXPECT_EQ(verdict(env), "ok");
  }
  Env no_keys = base;
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) no_keys.erase(v);
  {
    Env env = no_keys;
    env["AWS_SHARED_CREDENTIALS_FILE"] = file;
    env["AWS_PROFILE"] = "p";
    EXPECT_EQ(verdict(env), "ok");
    env.erase("AWS_PROFILE");
    EXPECT_THAT(verdict(env), HasSubstr("InvalidSignatureException"));
  }
  {
    Env env = no_keys;
    env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = stub.url() + "/creds";
    env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "container-auth";
    EXPECT_EQ(verdict(env), "ok");
  }
  EXPECT_THAT(verdict(no_keys), HasSubstr("no credential source found"));
}

TEST(ParameterStoreTest, InstanceMetadata) {
  Stub stub(Json{{"token", "imds-token"},
                 {"imds",
                  {{"role", "agent-role"},
                   {"creds", {{"AccessKeyId", kKey}, {"SecretAccessKey", kSecret}, {"Token", "imds-token"}}}}}});
  TempDir home;
  Env env = BaseEnv(stub, home);
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) env.erase(v);
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = stub.url();
  {
    auto page = NewSsmClient(Lookup(env))->GetParametersByPath("/a/", "");
    EXPECT_FALSE(page.ok());  // disabled: never asked
    for (const Json& r : stub.Requests()) EXPECT_NE(r["verdict"], "imds-token");
  }
  env["AWS_EC2_METADATA_DISABLED"] = "false";
  auto page = NewSsmClient(Lookup(env))->GetParametersByPath("/a/", "");
  ASSERT_TRUE(page.ok()) << page.error().message();
  std::vector<std::string> seen;
  for (const Json& r : stub.Requests())
    seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
                                            "GET /latest/meta-data/iam/security-credentials/agent-role", "POST /"}));
  EXPECT_EQ(stub.Requests().back()["verdict"], "ok");
}

}  // namespace
}  // namespace qb::config
