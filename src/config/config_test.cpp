#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/test_fixture.h"
#include "config/text.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "support/log.h"
#include "support/passwords.h"
#include "support/tempdir.h"

namespace qb::config {
namespace {

using namespace std::chrono_literals;
using qb::test::TempDir;
using testing::ChildResult;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ParseInChild;
using testing::Registry;
using ::testing::StartsWith;

std::string Source(const Config& c, const std::string& name) {
  auto it = c.sources.find(name);
  return it == c.sources.end() ? "" : it->second;
}

// FakeStore answers from fixed pages keyed by path and token.
class FakeStore : public ParameterStore {
 public:
  std::map<std::pair<std::string, std::string>, ParameterPage> pages;
  std::vector<std::string> paths;
  std::string fail;
  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& token) override {
    paths.push_back(path);
    if (!fail.empty()) return Error(fail);
    auto it = pages.find({path, token});
    if (it == pages.end()) return ParameterPage{};
    return it->second;
  }
};

// Gives the registry a fake store; `store` stays reachable for checks.
FakeStore* UseFakeStore(Config& c) {
  auto owned = std::make_unique<FakeStore>();
  FakeStore* raw = owned.get();
  auto holder = std::make_shared<std::unique_ptr<FakeStore>>(std::move(owned));
  c.NewParameterStore = [holder]() -> std::unique_ptr<ParameterStore> { return std::move(*holder); };
  return raw;
}

Status ParseArgs(Config& c, std::vector<std::string> args) { return c.Parse(args); }

// ---- The command line ----

TEST(CommandLineTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    int64_t max_conn;
    std::string error;  // a prefix of the error, empty for success
  } cases[] = {
      {{"-max-conn=5000"}, 5000, ""},
      {{"--max-conn", "5000"}, 5000, ""},
      {{"-max-conn", "-5"}, -5, ""},
      {{"-max-conn=1", "-max-conn=2"}, 2, ""},
      {{"x", "-max-conn=5"}, 8000, ""},
      {{"-", "-max-conn=5"}, 8000, ""},
      {{"", "-max-conn=5"}, 8000, ""},
      {{"--", "-max-conn=5"}, 8000, ""},
      {{"-max-conn"}, 8000, "flag needs an argument: -max-conn"},
      {{"-nosuch"}, 8000, "flag provided but not defined: -nosuch"},
      {{"-Max-Conn=5"}, 8000, "flag provided but not defined: -Max-Conn"},
      {{"---x"}, 8000, "bad flag syntax: ---x"},
      {{"-=x"}, 8000, "bad flag syntax: -=x"},
      {{"-dry-run=yes"}, 8000, "invalid boolean value \"yes\" for -dry-run: "},
      {{"-max-conn=abc"}, 8000, "invalid value \"abc\" for flag -max-conn: "},
      {{"-tag-blacklist=,"}, 8000, "invalid value \",\" for flag -tag-blacklist: empty list"},
  };
  for (const Case& c : cases) {
    Registry r;
    Status st = ParseArgs(r.cfg, c.args);
    std::string joined = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << joined << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << joined;
      EXPECT_THAT(st.error().message(), StartsWith(c.error)) << joined;
    }
    EXPECT_EQ(r.opts.max_conn, c.max_conn) << joined;
  }
}

TEST(CommandLineTest, BooleanNeverTakesTheNextArgument) {
  Registry r;
  ASSERT_TRUE(ParseArgs(r.cfg, {"-dry-run", "false", "-max-conn=5"}).ok());
  EXPECT_TRUE(r.opts.dry_run);
  EXPECT_EQ(r.opts.max_conn, 8000);
}

TEST(CommandLineTest, SourceComparesWithTheEmptyText) {
  Registry r;
  ASSERT_TRUE(ParseArgs(r.cfg, {"-max-conn=8000", "-query-log=", "-slow-query-time", "1s"}).ok());
  EXPECT_EQ(Source(r.cfg, "max-conn"), "args");
  EXPECT_EQ(Source(r.cfg, "slow-query-time"), "args");
  EXPECT_TRUE(r.cfg.flags->IsSet("query-log"));
  EXPECT_EQ(r.cfg.sources.count("query-log"), 0u);
}

TEST(CommandLineTest, EnvironmentPrefixWithEquals) {
  Registry r;
  r.cfg.EnvPrefix = "Q=B";
  Status st = ParseArgs(r.cfg, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid character in environment prefix: '='");
}

// ---- Environment and files ----

TEST(NormalizeTest, Names) {
  Registry r;
  std::vector<std::string> env{"QB_MAX_CONN=1",    "QB_max_conn=2", "qb_QUERY_LOG=x",
                               "QB_QUERY_LOG=a=b", "QB_NOEQUALS",   "OTHER=1"};
  auto m = r.cfg.Normalize(env);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"max-conn", "2"}, {"query-log", "a=b"}}));
}

struct SourceCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> files;                                   // contents of files named in config-file, in order
  std::map<std::string, std::pair<std::string, std::string>> want;  // option -> value, source
  std::vector<std::string> unmarked = {};
};

TEST(SourcesTest, Precedence) {
  std::vector<SourceCase> cases = {
      {"environ", {}, {"QB_MAX_CONN=5000"}, {}, {{"max-conn", {"5000", "environ"}}}},
      {"later entry wins", {}, {"QB_MAX_CONN=1", "QB_max_conn=2"}, {}, {{"max-conn", {"2", "environ"}}}},
      {"wrong case and empty names are ignored", {}, {"qb_MAX_CONN=1", "QB_=x"}, {}, {{"max-conn", {"8000", ""}}}},
      {"value holding =", {}, {"QB_QUERY_LOG=a=b"}, {}, {{"query-log", {"a=b", "environ"}}}},
      {"cmdline over environ", {"-max-conn=1"}, {"QB_MAX_CONN=2"}, {}, {{"max-conn", {"1", "args"}}}},
      {"refused environ leaves it to the file",
       {},
       {"QB_MAX_CONN=abc"},
       {R"({"max-conn":"7000"})"},
       {{"max-conn", {"7000", "cfgfile"}}}},
      {"first file wins", {}, {}, {R"({"max-conn":"1"})", R"({"max-conn":"2"})"}, {{"max-conn", {"1", "cfgfile"}}}},
      {"environ over files",
       {},
       {"QB_MAX_CONN=3"},
       {R"({"max-conn":"1"})", R"({"max-conn":"2"})"},
       {{"max-conn", {"3", "environ"}}}},
      {"value texts",
       {},
       {},
       {R"({"tag-blacklist":["a","b"],"query-log":null,"api-uri":{"k":"v"},"max-important-sample-length":999999,)"
        R"("robust-rate":1234567,"dry-run":true,"nosuch":1,"max-conn":"5"})"},
       {{"tag-blacklist", {"[a b]", "cfgfile"}},
        {"query-log", {"<nil>", "cfgfile"}},
        {"api-uri", {"map[k:v]", "cfgfile"}},
        {"max-important-sample-length", {"999999", "cfgfile"}},
        {"robust-rate", {"1.234567e+06", "cfgfile"}},
        {"dry-run", {"true", "cfgfile"}},
        {"max-conn", {"5", "cfgfile"}}}},
      {"null file applies nothing", {}, {}, {"null"}, {{"max-conn", {"8000", ""}}}},
      {"only the first JSON value is read",
       {},
       {},
       {R"({"max-conn":"6"} {"query-log":"x"})"},
       {{"max-conn", {"6", "cfgfile"}}, {"query-log", {"", ""}}}},
      {"ill-formed UTF-8 is replaced",
       {},
       {},
       {"{\"query-log\":\"a\xff"
        "b\"}"},
       {{"query-log",
         {"a\xEF\xBF\xBD"
          "b",
          "cfgfile"}}}},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    TempDir dir;
    std::string list;
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (i) list += ",";
      list += dir.Write("f" + std::to_string(i) + ".json", c.files[i]);
    }
    if (!list.empty()) r.cfg.ConfigFile = list;
    r.cfg.Environ = c.env;
    Status st = ParseArgs(r.cfg, c.args);
    ASSERT_TRUE(st.ok()) << st.error().message();
    CurrentOptions cur = r.cfg.CurrentConfig();
    for (const auto& [name, vs] : c.want) {
      EXPECT_EQ(cur[name].Value, vs.first) << name;
      EXPECT_EQ(cur[name].Source, vs.second) << name;
    }
  }
}

TEST(SourcesTest, FileErrors) {
  struct Case {
    std::string content;
    std::string error;  // substring, empty: success
  } cases[] = {
      {R"({"max-conn":1234567})", "parse error"},
      {R"({"max-conn":"1234567"})", ""},
      {R"({"digest-tags":"Both"})", "value not allowed"},
      {R"({"tag-blacklist":","})", "empty list"},
      {"", "parse_error"},
      {"[1]", "not a JSON object"},
      {R"("s")", "not a JSON object"},
      {"5", "not a JSON object"},
      {"{", "parse_error"},
  };
  for (const Case& c : cases) {
    Registry r;
    TempDir dir;
    r.cfg.ConfigFile = dir.Write("c.json", c.content);
    Status st = ParseArgs(r.cfg, {});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.content << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.content;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.content;
    }
  }
}

// The refusal names the file, the key and the value as the option saw it,
// and ends with the option's own error text.
TEST(SourcesTest, ARefusedFileValueStopsTheFile) {
  struct Case {
    std::string content;
    std::string error;  // after "config-file <path>: "
  } cases[] = {
      {R"({"digest-tags":"Both"})", R"(invalid value "Both" for key digest-tags: value not allowed)"},
      {R"({"max-conn":"abc"})", R"(invalid value "abc" for key max-conn: parse error)"},
      {R"({"max-conn":1234567})", R"(invalid value "1.234567e+06" for key max-conn: parse error)"},
      {R"({"tag-blacklist":","})", R"(invalid value "," for key tag-blacklist: empty list)"},
  };
  for (const Case& c : cases) {
    Registry r;
    TempDir dir;
    std::string path = dir.Write("c.json", c.content);
    r.cfg.ConfigFile = path;
    Status st = ParseArgs(r.cfg, {});
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().message(), "config-file " + path + ": " + c.error);
  }
}

// A file that is no JSON object is refused with its path in front of the
// decoder's own text, since two files are read by default.
TEST(SourcesTest, ABrokenFileIsNamed) {
  struct Case {
    std::string content;
    std::string error;  // the start of the text after "config-file <path>: "
  } cases[] = {
      {R"({"binding":"127.0.0.1:9042",})", "[json.exception.parse_error.101] parse error at line 1, column 29: "},
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: "},
      {"[1]", "configuration is not a JSON object but array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Registry r;
    TempDir dir;
    std::string path = dir.Write("c.json", c.content);
    r.cfg.ConfigFile = "/nonexistent/first.json," + path;
    Status st = ParseArgs(r.cfg, {});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith("config-file " + path + ": " + c.error));
  }
}

// WarningsOf gives the text after "[WARN] pid[N] " of every warning in `err`.
std::vector<std::string> WarningsOf(std::string_view err) {
  std::vector<std::string> warnings;
  for (std::string_view l : runtime::SplitAll(err, "\n")) {
    if (size_t tag = l.find("[WARN] pid["); tag != std::string_view::npos) {
      warnings.emplace_back(l.substr(l.find("] ", tag + 6) + 2));
    }
  }
  return warnings;
}

std::string UnknownKeyWarning(const std::string& path) {
  return "config-file " + path + R"(: key "bindng" names no option; ignored)";
}

// A key that names no option is ignored, and said once per file that holds
// it when the run goes on, although both passes read every file; known keys
// draw nothing, and the parse itself says nothing.
TEST(SourcesTest, AnUnknownKeyIsWarnedOncePerFile) {
  TempDir dir;
  std::string a = dir.Write("a.json", R"({"bindng":"127.0.0.1:9042","max-conn":"5"})");
  std::string b = dir.Write("b.json", R"({"bindng":"x","query-log":"q"})");
  Registry r;
  r.cfg.ConfigFile = a + "," + b;
  qb::test::LogLines lines(log::kInfo);
  ASSERT_TRUE(ParseArgs(r.cfg, {}).ok());
  EXPECT_EQ(lines.Text(), "");
  r.cfg.WarnUnknownKeys();
  r.cfg.WarnUnknownKeys();
  const std::string err = lines.Take();
  EXPECT_EQ(WarningsOf(err), (std::vector<std::string>{UnknownKeyWarning(a), UnknownKeyWarning(b)})) << err;
  EXPECT_THAT(err, Not(HasSubstr("max-conn")));
  EXPECT_THAT(err, Not(HasSubstr("query-log")));
}

// The files of the default list after the first hold settings that the
// service's programs share, so their unknown keys draw nothing; the first
// default file and every file that a source names are the agent's own.
TEST(SourcesTest, UnknownKeysOfTheSharedFileAreNotWarned) {
  TempDir dir;
  const std::string own = dir.Write("own.json", R"({"bindng":"127.0.0.1:9042"})");
  const std::string shared = dir.Write("global.json", R"({"bindng":"x"})");
  const std::string list = own + "," + shared;
  struct Case {
    std::string name;
    std::vector<std::string> args, env, want;
  } cases[] = {
      {"default list", {}, {}, {UnknownKeyWarning(own)}},
      {"named on the command line", {"-config-file=" + list}, {}, {UnknownKeyWarning(own), UnknownKeyWarning(shared)}},
      {"named in the environment", {}, {"QB_CONFIG_FILE=" + shared}, {UnknownKeyWarning(shared)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r(list);
    r.cfg.Environ = c.env;
    qb::test::LogLines lines(log::kInfo);
    ASSERT_TRUE(ParseArgs(r.cfg, c.args).ok());
    r.cfg.WarnUnknownKeys();
    const std::string err = lines.Take();
    EXPECT_EQ(WarningsOf(err), c.want) << err;
  }
}

// Only regular files are read, and only up to the size limit: a device or a
// FIFO could be read for ever or hold the start-up, listed or named. Each
// parse runs in a child, whose alarm bounds a read that does not end.
TEST(SourcesTest, OnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  const std::string fifo = dir.path + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big.json", "{}");
  ASSERT_EQ(::truncate(big.c_str(), Config::kMaxFileSize + 1), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"/dev/zero", "config-file /dev/zero: not a regular file"},
      {"/dev/null", "config-file /dev/null: not a regular file"},
      {fifo, "config-file " + fifo + ": not a regular file"},
      {big, "config-file " + big + ": larger than 16777216 bytes"},
  };
  for (const auto& [path, error] : refused) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(path + (named ? " named" : " listed"));
      ChildResult res =
          ParseInChild(named ? std::vector<std::string>{"-config-file=" + path} : std::vector<std::string>{}, {},
                       [&path = path](Config& c) { c.ConfigFile = path; });
      EXPECT_EQ(res.status, 1);
      EXPECT_EQ(res.err, error + "\n");
    }
  }
  // A file of the largest size is read; whatever follows its first JSON
  // value is left alone.
  Registry r;
  r.cfg.ConfigFile = dir.Write("full.json", R"({"max-conn":"5"})");
  ASSERT_EQ(::truncate(r.cfg.ConfigFile.c_str(), Config::kMaxFileSize), 0);
  Status st = ParseArgs(r.cfg, {});
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.opts.max_conn, 5);
}

TEST(SourcesTest, MissingFiles) {
  TempDir dir;
  std::string missing = dir.path + "/missing.json";
  {
    Registry r;  // the default list does not exist
    EXPECT_TRUE(ParseArgs(r.cfg, {}).ok());
  }
  {
    Registry r;
    Status st = ParseArgs(r.cfg, {"-config-file=" + missing});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "open " + missing + ": No such file or directory");
  }
  {
    Registry r;
    r.cfg.Environ = std::vector<std::string>{"QB_CONFIG_FILE=" + missing};
    Status st = ParseArgs(r.cfg, {});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(missing));
  }
  {
    Registry r;  // a directory opens, its read fails, it is skipped
    EXPECT_TRUE(ParseArgs(r.cfg, {"-config-file=" + dir.path}).ok());
  }
}

TEST(SourcesTest, FirstPassLeftovers) {
  // The first pass reads B (the environment overrode the argument); the
  // second reads only A. B's value stays without source or mark.
  TempDir dir;
  std::string a = dir.Write("a.json", R"({"query-log":"from-a"})");
  std::string b = dir.Write("b.json", R"({"max-conn":"9"})");
  {
    Registry r;
    r.cfg.Environ = std::vector<std::string>{"QB_CONFIG_FILE=" + b};
    ASSERT_TRUE(ParseArgs(r.cfg, {"-config-file=" + a}).ok());
    EXPECT_EQ(r.opts.max_conn, 9);
    EXPECT_EQ(Source(r.cfg, "max-conn"), "");
    EXPECT_FALSE(r.cfg.flags->IsSet("max-conn"));
    EXPECT_EQ(r.opts.query_log, "from-a");
    EXPECT_EQ(r.cfg.ConfigFile, a);
    r.cfg.SetMultipleWithSource("api", {{"max-conn", "5"}});
    EXPECT_EQ(r.opts.max_conn, 5);
    EXPECT_EQ(Source(r.cfg, "max-conn"), "api");
  }
  {
    Registry r;  // the store can still set it
    FakeStore* store = UseFakeStore(r.cfg);
    store->pages[{"/a/", ""}] = ParameterPage{{{"/a/max-conn", "7"}}, ""};
    r.cfg.Environ = std::vector<std::string>{"QB_CONFIG_FILE=" + b};
    ASSERT_TRUE(ParseArgs(r.cfg, {"-config-file=" + a, "-parameter-store-prefix=/a"}).ok());
    EXPECT_EQ(r.opts.max_conn, 7);
    EXPECT_EQ(Source(r.cfg, "max-conn"), "awsps");
  }
  {
    Registry r;  // an invalid B fails the parse although only A is read later
    std::string bad = dir.Write("bad.json", "[");
    r.cfg.Environ = std::vector<std::string>{"QB_CONFIG_FILE=" + bad};
    EXPECT_FALSE(ParseArgs(r.cfg, {"-config-file=" + a}).ok());
  }
}

// ---- Parameter store (fake) ----

TEST(StoreTest, PrefixesPagesAndKeys) {
  Registry r;
  FakeStore* store = UseFakeStore(r.cfg);
  store->pages[{"/a/", ""}] = ParameterPage{{{"/a/max-conn", "1"}}, "T1"};
  store->pages[{"/a/", "T1"}] = ParameterPage{{}, "T2"};
  store->pages[{"/a/", "T2"}] = ParameterPage{{{"/a/MAX_CONN", "x"}, {"/other/x", "y"}, {"/a/query-log", "5"}}, ""};
  store->pages[{"/b/", ""}] = ParameterPage{{{"/b/max-conn", "2"}, {"/b/api-uri", "https://b.invalid"}}, ""};
  ASSERT_TRUE(ParseArgs(r.cfg, {"-parameter-store-prefix=/a,/b"}).ok());
  EXPECT_EQ(store->paths, (std::vector<std::string>{"/a/", "/a/", "/a/", "/b/"}));
  EXPECT_EQ(r.opts.max_conn, 1);
  EXPECT_EQ(Source(r.cfg, "max-conn"), "awsps");
  EXPECT_EQ(r.opts.query_log, "5");
  EXPECT_EQ(r.opts.api_uri, "https://b.invalid");
}

TEST(StoreTest, ARepeatedTokenEndsTheListing) {
  Registry r;
  FakeStore* store = UseFakeStore(r.cfg);
  store->pages[{"/a/", ""}] = ParameterPage{{{"/a/max-conn", "3"}}, "T1"};
  store->pages[{"/a/", "T1"}] = ParameterPage{{{"/a/query-log", "q"}}, "T1"};
  ASSERT_TRUE(ParseArgs(r.cfg, {"-parameter-store-prefix=/a"}).ok());
  EXPECT_EQ(store->paths.size(), 2u);
  EXPECT_EQ(r.opts.max_conn, 3);
  EXPECT_EQ(r.opts.query_log, "q");
}

TEST(StoreTest, EmptyPrefixBecomesRoot) {
  Registry r;
  FakeStore* store = UseFakeStore(r.cfg);
  ASSERT_TRUE(ParseArgs(r.cfg, {"-parameter-store-prefix=/a,"}).ok());
  EXPECT_EQ(store->paths, (std::vector<std::string>{"/a/", "/"}));
}

TEST(StoreTest, RefusedValuesAndPrecedence) {
  Registry r;
  FakeStore* store = UseFakeStore(r.cfg);
  store->pages[{"/a/", ""}] = ParameterPage{{{"/a/max-conn", "abc"}, {"/a/query-log", "5"}, {"/a/host-id", "9"}}, ""};
  ASSERT_TRUE(ParseArgs(r.cfg, {"-parameter-store-prefix=/a", "-host-id=1"}).ok());
  EXPECT_EQ(r.opts.max_conn, 8000);
  EXPECT_FALSE(r.cfg.flags->IsSet("max-conn"));
  EXPECT_EQ(r.opts.query_log, "5");
  EXPECT_EQ(r.opts.host_id, 1u);
  EXPECT_EQ(Source(r.cfg, "host-id"), "args");
}

TEST(StoreTest, Failures) {
  {
    Registry r;
    FakeStore* store = UseFakeStore(r.cfg);
    store->fail = "operation error SSM: GetParametersByPath, StatusCode: 400, AccessDenied";
    Status st = ParseArgs(r.cfg, {"-parameter-store-prefix=/a"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), store->fail);
  }
  {
    Registry r;
    r.cfg.NewParameterStore = [] { return std::unique_ptr<ParameterStore>(); };
    Status st = ParseArgs(r.cfg, {"-parameter-store-prefix=/a"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to create ssm client");
  }
  {
    Registry r;  // no prefix, no client
    bool made = false;
    r.cfg.NewParameterStore = [&] {
      made = true;
      return std::unique_ptr<ParameterStore>();
    };
    EXPECT_TRUE(ParseArgs(r.cfg, {}).ok());
    EXPECT_FALSE(made);
  }
}

TEST(StoreTest, PrefixFromFilesAndLateClient) {
  TempDir dir;
  {
    Registry r;  // the prefix only in a file
    FakeStore* store = UseFakeStore(r.cfg);
    store->pages[{"/f/", ""}] = ParameterPage{{{"/f/max-conn", "3"}}, ""};
    r.cfg.ConfigFile = dir.Write("p.json", R"({"parameter-store-prefix":"/f"})");
    ASSERT_TRUE(ParseArgs(r.cfg, {}).ok());
    EXPECT_EQ(r.opts.max_conn, 3);
  }
  {
    // The first pass ends with the file's empty prefix; the second pass's
    // arguments give /a, so the client is made late.
    Registry r;
    int made = 0;
    auto store = std::make_shared<FakeStore>();
    store->pages[{"/a/", ""}] = ParameterPage{{{"/a/max-conn", "4"}}, ""};
    r.cfg.NewParameterStore = [&made, store]() -> std::unique_ptr<ParameterStore> {
      ++made;
      struct Forward : ParameterStore {
        std::shared_ptr<FakeStore> s;
        Result<ParameterPage> GetParametersByPath(const std::string& p, const std::string& t) override {
          return s->GetParametersByPath(p, t);
        }
      };
      auto f = std::make_unique<Forward>();
      f->s = store;
      return f;
    };
    r.cfg.ConfigFile = dir.Write("e.json", R"({"parameter-store-prefix":""})");
    ASSERT_TRUE(ParseArgs(r.cfg, {"-parameter-store-prefix=/a"}).ok());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(r.opts.max_conn, 4);
  }
}

// ---- "api" and the report ----

TEST(ApiTest, SetMultipleWithSource) {
  {
    Registry r;
    ASSERT_TRUE(ParseArgs(r.cfg, {}).ok());
    r.cfg.SetMultipleWithSource("api", {{"max-conn", "5000"}, {"nosuch", "1"}, {"dry-run", "maybe"}});
    EXPECT_EQ(r.opts.max_conn, 5000);
    EXPECT_EQ(Source(r.cfg, "max-conn"), "api");
    EXPECT_FALSE(r.opts.dry_run);
    EXPECT_EQ(r.cfg.sources.count("dry-run"), 0u);
  }
  {
    Registry r;
    ASSERT_TRUE(ParseArgs(r.cfg, {"-max-conn=1"}).ok());
    r.cfg.SetMultipleWithSource("api", {{"max-conn", "5000"}});
    EXPECT_EQ(r.opts.max_conn, 1);
    EXPECT_EQ(Source(r.cfg, "max-conn"), "args");
  }
}

TEST(ApiTest, CurrentConfigAndInit) {
  Registry r;
  ASSERT_TRUE(ParseArgs(r.cfg, {"-api-token=s3cret", "-proxy-uri=socks5://u:pw@127.0.0.1:1080"}).ok());
  CurrentOptions cur = r.cfg.CurrentConfig();
  ASSERT_TRUE(cur.count("h"));
  ASSERT_TRUE(cur.count("digest-tags"));
  EXPECT_EQ(cur["digest-tags"].Value, "no");
  EXPECT_EQ(cur["digest-tags"].Source, "");
  EXPECT_EQ(cur["api-token"].Value, "s3cret");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Source, "args");
  EXPECT_FALSE(cur["max-conn"].Sensitive);
  EXPECT_EQ(cur["proxy-uri"].Value, "socks5://u:pw@127.0.0.1:1080");
  EXPECT_EQ(cur["config-file"].Value, r.cfg.ConfigFile);

  r.cfg.Init();
  EXPECT_TRUE(r.cfg.sources.empty());
  EXPECT_EQ(r.cfg.CurrentConfig()["api-token"].Value, "s3cret");
}

// ---- Masking ----

TEST(MaskTest, RedactURLPasswords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"socks5://u:pw@127.0.0.1:1080", "socks5://u:xxxxx@127.0.0.1:1080"},
      {"https://user:p@ss@api.example.invalid/api", "https://user:xxxxx@api.example.invalid/api"},
      {"http://:pw@host", "http://:xxxxx@host"},
      {"bad flag syntax: ---proxy-uri=http://a:b@h", "bad flag syntax: ---proxy-uri=http://a:xxxxx@h"},
      {"two http://a:b@h and https://c:d@i/x", "two http://a:xxxxx@h and https://c:xxxxx@i/x"},
      {"http://user@host:80/p", "http://user@host:80/p"},
      // An '@' after the authority may end a password that holds a raw '/':
      // masking a path with it is the safe side.
      {"http://host:80/a:b@c", "http://host:xxxxx@c"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://127.0.0.1:8080/@tenant/api", "http://127.0.0.1:xxxxx@tenant/api"},
      // An '@' in a later URL ends the password that a first one may hold.
      {"http://h:80/x http://u@y/z", "http://h:xxxxx@y/z"},
      {"http://me@corp.example:pw@proxy", "http://me@corp.example:xxxxx@proxy"},
      {R"(got "http://a:b@h http://c:d@i" from x@y)", R"(got "http://a:xxxxx@h http://c:xxxxx@i" from x@y)"},
      {"user:pw@host", "user:pw@host"},
      // A "scheme://" in a password begins no URL; one after an '@' does.
      {"http://puser:Ab1://Zz9@127.0.0.1:3128", "http://puser:xxxxx@127.0.0.1:3128"},
      {"http://u:a://b://c@h x://v:w@i", "http://u:xxxxx@h x://v:xxxxx@i"},
      {R"(got "http://a:b" and "http://c:d@i")", R"(got "http://a:b" and "http://c:xxxxx@i")"},
      {R"(got "http://a:Q7://S@h http://c:d@i" from x@y)", R"(got "http://a:xxxxx@h http://c:xxxxx@i" from x@y)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLPasswords(c.in), c.want) << c.in;
}

// A password that is not percent-encoded may hold the bytes that end an
// authority; it is masked whole, the URL alone, quoted in a message (where
// the closing quote ends it) or at the end of one.
TEST(MaskTest, AwkwardPasswordsAreMaskedWhole) {
  const std::string want = qb::test::ProxyURL("xxxxx");
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    const std::string url = qb::test::ProxyURL(pw);
    const std::pair<std::string, std::string> cases[] = {
        {url, want},
        {runtime::Format("parse %q: bad@host", url), runtime::Format("parse %q: bad@host", want)},
        {"bad flag syntax: ---proxy-uri=" + url, "bad flag syntax: ---proxy-uri=" + want},
        {url + " and https://c:d@i/x", want + " and https://c:xxxxx@i/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RedactURLPasswords(in), out) << in;
  }
}

// A value of a URL option is masked as it is read: one without a scheme as
// an HTTP proxy's.
TEST(MaskTest, RedactURLOption) {
  const std::pair<std::string, std::string> cases[] = {
      {"user:pw@proxy:3128", "user:xxxxx@proxy:3128"},
      {"user@x:pw@127.0.0.1:3128", "user@x:xxxxx@127.0.0.1:3128"},
      {"user:a/b#c d@h:1 ", "user:xxxxx@h:1 "},
      {"//user:pw@h", "//user:xxxxx@h"},
      {"socks5://u:pw@h", "socks5://u:xxxxx@h"},
      {"http://h:80/x", "http://h:80/x"},
      {"proxy:3128", "proxy:3128"},
      {"/var/run/qb/ipc.gob,127.0.0.1:8034", "/var/run/qb/ipc.gob,127.0.0.1:8034"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLOption(in), want) << in;
}

// The table of current values masks them too, whichever option holds them,
// with or without a scheme.
TEST(MaskTest, HelpMasksAwkwardPasswords) {
  for (std::string_view pw : qb::test::kAwkwardPasswords) {
    for (const auto& url : {qb::test::ProxyURL, qb::test::SchemelessProxy}) {
      Registry r;
      ASSERT_TRUE(ParseArgs(r.cfg, {"-proxy-uri=" + url(pw), "-api-uri=" + url(pw)}).ok());
      const std::string text = r.cfg.UsageText(true);
      EXPECT_FALSE(qb::test::ShowsPassword(text)) << text;
      EXPECT_THAT(text, HasSubstr(runtime::Format("  -proxy-uri                   %q\n", url("xxxxx"))));
    }
  }
}

TEST(MaskTest, ParseErrorsMaskURLPasswords) {
  Registry r;
  Status st = ParseArgs(r.cfg, {"---proxy-uri=http://u:pw@127.0.0.1:3128"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "bad flag syntax: ---proxy-uri=http://u:xxxxx@127.0.0.1:3128");
}

TEST(TextTest, ScrubUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xc2\xb5", "\xc2\xb5"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x80", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
}

// ---- Help texts (golden) ----

std::string GoldenPath(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string();
}

// Compares with the golden file; QB_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = GoldenPath(name);
  if (const char* u = std::getenv("QB_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, testing::ReadAll(path)) << "golden " << path;
}

const std::vector<std::string> kHelpArgs = {"-max-conn=5000", "-api-token=s3cret",
                                            "-proxy-uri=socks5://u:pw@127.0.0.1:1080",
                                            "-api-uri=https://user:pa55@api.example.invalid/api"};

std::vector<std::string> With(std::vector<std::string> a, const std::string& more) {
  a.push_back(more);
  return a;
}

// Line is one option line of the upper list: the entry padded to 30
// columns, a space and the usage text.
std::string Line(const std::string& entry, const std::string& usage) {
  return entry + std::string(30 - entry.size(), ' ') + " " + usage + "\n";
}

TEST(HelpTest, HelpMatchesGolden) {
  ChildResult help = ParseInChild(With(kHelpArgs, "-help"));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  ExpectGolden("help.golden", help.out);
  EXPECT_THAT(help.out, StartsWith("qb-ruruz-query is Quillbarrow's Cassandra query capture agent.\n\n\n"));
  EXPECT_THAT(help.out, Not(HasSubstr("pw@")));
  EXPECT_THAT(help.out, Not(HasSubstr("pa55")));
  EXPECT_THAT(help.out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(help.out, HasSubstr("  -proxy-uri                   \"socks5://u:xxxxx@127.0.0.1:1080\"\n"));
  EXPECT_THAT(help.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(help.out, Not(HasSubstr("-digest-tags")));
  EXPECT_THAT(help.out, Not(HasSubstr("  -h=")));

  ChildResult h = ParseInChild(With(kHelpArgs, "-h"));
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, help.out);

  ChildResult env = ParseInChild(kHelpArgs, {"QB_HELP=1"});
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.out, help.out);
}

TEST(HelpTest, HiddenHelpMatchesGolden) {
  Registry r;
  ASSERT_TRUE(ParseArgs(r.cfg, kHelpArgs).ok());
  std::string text = r.cfg.UsageText(true);
  ExpectGolden("help_hidden.golden", text);
  EXPECT_THAT(text, HasSubstr(Line("  -h=\"false\"", "Show this usage message")));
  EXPECT_THAT(text, HasSubstr("  -digest-tags=\"no\""));
}

TEST(HelpTest, JsonMatchesGolden) {
  ChildResult json = ParseInChild(With(kHelpArgs, "-help-json"));
  EXPECT_EQ(json.status, 0);
  ExpectGolden("help.json.golden", json.out);
  EXPECT_THAT(json.out, Not(HasSubstr("scope")));
  EXPECT_THAT(json.out, HasSubstr(R"("description":"Quoting a<b>&c")"));
  EXPECT_THAT(json.out,
              HasSubstr(R"({"name":"max-conn","description":"Track at most this many connections","default":"8000"})"));

  ChildResult both = ParseInChild(With(With(kHelpArgs, "-help"), "-help-json"));
  EXPECT_EQ(both.out, json.out);

  Registry r;
  std::string indented = r.cfg.UsageJSONText({.showHidden = true, .indent = true});
  ExpectGolden("help_hidden_indent.json.golden", indented);
  EXPECT_EQ(nlohmann::json::parse(indented), nlohmann::json::parse(r.cfg.MarshalJSON()));
  auto doc = nlohmann::json::parse(r.cfg.MarshalJSON());
  for (const auto& o : doc["options"]) {
    if (o["name"] == "h" || o["name"] == "digest-tags" || o["name"] == "dry-run") {
      EXPECT_EQ(o["scope"], "hidden") << o["name"];
    } else {
      EXPECT_EQ(o["scope"], "public") << o["name"];
    }
  }
}

TEST(HelpTest, HideBeforeDefinitionTwiceOrNever) {
  Registry r;
  r.cfg.Hide(std::vector<std::string>{"late-option", "late-option", "never-defined"});
  r.cfg.flags->Bool("late-option", false, "Defined after it was hidden");
  EXPECT_THAT(r.cfg.UsageText(false), Not(HasSubstr("late-option")));
  EXPECT_THAT(r.cfg.UsageText(true), HasSubstr("late-option"));
}

TEST(HelpTest, JsonEdgeCases) {
  Registry r;
  r.cfg.Synopsis = "";
  r.cfg.flags->String("bad-usage", "", "bad \xff byte");
  std::string text = r.cfg.UsageJSONText({});
  auto doc = nlohmann::json::parse(text);
  EXPECT_FALSE(doc.contains("synopsis"));
  EXPECT_THAT(text, HasSubstr("bad \xEF\xBF\xBD byte"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  ChildResult json = ParseInChild({"-help-json"}, {}, [](Config& c) { c.flags->String("b2", "", "x\xff"); });
  EXPECT_EQ(json.status, 0);
}

TEST(HelpTest, LayoutRules) {
  Registry r;
  std::string text = r.cfg.UsageText(false);
  // 30 columns stay on the line; 31 go to the next.
  EXPECT_THAT(text, HasSubstr("  -exactly-thirty-col-entry=\"\" Entry of exactly thirty columns\n"));
  EXPECT_THAT(text, HasSubstr("  -autolimit-digest-rate=\"true\"\n" + std::string(30, ' ') +
                              " Automatically set digest levels to limit digest rate\n"));
  EXPECT_THAT(text, HasSubstr("  -max-important-sample-length=\"16384\"\n" + std::string(31, ' ') + "Max length"));
  EXPECT_THAT(text, HasSubstr(Line("  -flush-interval=\"1m0s\"", "")));
  EXPECT_THAT(text, HasSubstr(Line("  -help=\"false\"", "Show this usage message")));
  EXPECT_THAT(text, HasSubstr(Line("  -big-rate=\"1e+06\"", "A rate of a million")));
  EXPECT_THAT(text, HasSubstr("  -slow-query-time=\"100ms\" "));
  EXPECT_THAT(text, HasSubstr("  -robust-rate=\"1\" "));
  EXPECT_THAT(text, HasSubstr("  -api-token=\"\" "));
  // Columns count code points: 30 columns in 31 bytes stay on the line.
  EXPECT_THAT(text, HasSubstr("  -micro-duration-option=\"1\u00b5s\" Micro\n"));
  EXPECT_THAT(text, HasSubstr("  -odd-default=\"a\\tb\\\"c\\x1b\\u2028\u00b5\"\n"));
  EXPECT_THAT(text, HasSubstr("\n  Flag                         Current value\n" + std::string(44, '-') + "\n"));
  EXPECT_THAT(text, HasSubstr("  -max-conn                    \"8000\"\n"));
}

// ---- Version and the print options ----

TEST(PrintTest, Version) {
  TempDir dir;
  std::string vfile = dir.Write("v.json", R"({"version":true})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool prints;
  } cases[] = {
      {{"-version"}, {}, true},
      {{"--version"}, {}, true},
      {{}, {"QB_VERSION=true"}, true},
      {{"-config-file=" + vfile}, {}, true},
      {{"-version=false"}, {"QB_VERSION=true"}, false},
      {{"-version", "-help"}, {}, true},
  };
  for (const Case& c : cases) {
    ChildResult res = ParseInChild(c.args, c.env);
    std::string what = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    if (c.prints) {
      EXPECT_EQ(res.status, 0) << what;
      EXPECT_EQ(res.out, "qb-ruruz-query version 1.7.916\n") << what;
    } else {
      EXPECT_EQ(res.status, 100) << what;
      EXPECT_EQ(res.out, "") << what;
    }
  }
}

TEST(PrintTest, ErrorsPrintNothing) {
  ChildResult nosuch = ParseInChild({"-nosuch"});
  EXPECT_EQ(nosuch.status, 1);
  EXPECT_EQ(nosuch.out, "");
  EXPECT_EQ(nosuch.err, "flag provided but not defined: -nosuch\n");

  ChildResult missing = ParseInChild({"-config-file=/nonexistent/missing.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("/nonexistent/missing.json"));

  // A failing store beats -help.
  ChildResult store = ParseInChild({"-help", "-parameter-store-prefix=/a"}, {}, [](Config& c) {
    FakeStore* s = UseFakeStore(c);
    s->fail = "store down";
  });
  EXPECT_EQ(store.status, 1);
  EXPECT_EQ(store.out, "");
  EXPECT_EQ(store.err, "store down\n");
}

TEST(PrintTest, CommandLineSourceName) {
  ChildResult res = testing::RunInChild([]() -> Status {
    auto* reg = new Registry();
    const char* argv[] = {"qb-ruruz-query", "-max-conn=5"};
    SetProcessArgs(2, argv);
    Status st = reg->cfg.Parse();
    if (!st.ok()) return st;
    std::string src = Source(reg->cfg, "max-conn");
    std::fputs(src.c_str(), stdout);
    return {};
  });
  EXPECT_EQ(res.status, 100);
  EXPECT_EQ(res.out, "cmdline");
}

}  // namespace
}  // namespace qb::config
