#include "dbagent/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/test_fixture.h"
#include "dbagent/samples.h"
#include "log/log.h"
#include "support/log.h"

namespace qb::dbagent {
namespace {

using qb::config::testing::ChildResult;
using qb::config::testing::RunInChild;

// RunConfigInit runs the option setup in a child the way the agent does: the
// driver's hidden names, the program's identity, then ConfigInit. When it
// returns, the child prints the level and host id it ended with (status 100).
ChildResult RunConfigInit(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return RunInChild([&]() -> qb::runtime::Status {
    auto* cfg = new qb::config::Config;  // the child ends without tearing down
    qb::config::testing::Identity(*cfg);
    cfg->Environ = env;
    cfg->Init();
    cfg->Hide("max-sample-length", "query-log");
    std::vector<const char*> argv{"qb-ruruz-query"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    qb::config::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
    ConfigInit(*cfg, "");
    std::printf("level=%d host=%llu\n", static_cast<int>(qb::log::CurrentLevel()),
                static_cast<unsigned long long>(Opts().host_id));
    return {};
  });
}

TEST(ConfigInit, PrintOptionsExitWithoutHostIdInTheirOrder) {
  const std::string notice = std::string(LicenseNotice()) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string expect_out;  // exact, or "" when checked below
    bool help;
  };
  std::vector<Case> cases = {
      {{"--license"}, notice, false},
      {{"--build-version"}, "\n", false},
      {{"--license", "--build-version"}, notice, false},
      {{"--help-secret", "--license", "--build-version"}, "", true},
  };
  for (const Case& c : cases) {
    ChildResult r = RunConfigInit(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    if (c.help) {
      EXPECT_NE(r.out.find("-dry-run"), std::string::npos);
      EXPECT_EQ(r.out.find(notice), std::string::npos);
    } else {
      EXPECT_EQ(r.out, c.expect_out) << c.args[0];
    }
  }
}

TEST(ConfigInit, HiddenOptionsOnlyInTheSecretHelp) {
  ChildResult secret = RunConfigInit({"--help-secret"});
  ChildResult plain = RunConfigInit({"--help"});
  ASSERT_EQ(secret.status, 0);
  ASSERT_EQ(plain.status, 0);
  for (const char* name : {"-dry-run", "-max-sample-length", "-query-log", "-disable-tagging", "-license",
                           "-help-secret", "-build-version", "-max-cardinality-slots"}) {
    EXPECT_NE(secret.out.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_EQ(plain.out.find(std::string(name) + "="), std::string::npos) << name;
    EXPECT_EQ(plain.out.find(std::string(name) + " "), std::string::npos) << name;
  }
  for (const char* row : {"Logging level (DISABLED, FATAL, ... DEBUG)", "Minimum seconds between samples",
                          "Max length [truncation] for important queries to be sampled"}) {
    EXPECT_NE(plain.out.find(row), std::string::npos) << row;
  }
}

TEST(ConfigInit, RegistryOwnPrintOptionsWin) {
  ChildResult r = RunConfigInit({"--version", "--help-secret"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qb-ruruz-query version 1.7.916\n");
}

TEST(ConfigInit, HostIdRequired) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err_has;  // "" means stderr stays empty
    std::string out;
  };
  std::vector<Case> cases = {
      {{}, {}, 1, "host-id flag required.", ""},
      {{"--host-id=0"}, {}, 1, "host-id flag required.", ""},
      {{"--log-level=0"}, {}, 1, "", ""},
      {{"--host-id=abc"}, {}, 1, "abc", ""},
      {{}, {"QB_HOST_ID=5"}, 100, "", "level=4 host=5\n"},
      {{"--host-id=7", "--log-level=9"}, {}, 100, "", "level=6 host=7\n"},
      {{"--host-id=7", "--log-level=-3"}, {}, 100, "", "level=0 host=7\n"},
      {{"--host-id=7", "--enable-cardinality-metrics=true", "--max-cardinality-slots=5"},
       {"QB_MAX_CARDINALITY_SLOTS=6"},
       100,
       "",
       "level=4 host=7\n"},
  };
  for (const Case& c : cases) {
    std::string what = c.args.empty() ? (c.env.empty() ? "none" : c.env[0]) : c.args[0];
    ChildResult r = RunConfigInit(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
      EXPECT_NE(r.err.find("FATAL"), std::string::npos) << what << ": " << r.err;
    }
  }
}

TEST(CorrectSampleLenOptions, LimitsThenRaisesImportant) {
  struct Case {
    int64_t normal, important, want_normal, want_important;
  };
  for (const Case& c : std::vector<Case>{{0, 16384, 63488, 63488},
                                         {100, 50, 100, 100},
                                         {70000, 70000, 63488, 63488},
                                         {4096, 16384, 4096, 16384},
                                         {-5, 10, 63488, 63488},
                                         {1, 63489, 1, 63488}}) {
    Options o;
    o.max_sample_length = c.normal;
    o.max_important_sample_length = c.important;
    CorrectSampleLenOptions(o);
    EXPECT_EQ(o.max_sample_length, c.want_normal) << c.normal << "," << c.important;
    EXPECT_EQ(o.max_important_sample_length, c.want_important) << c.normal << "," << c.important;
  }
}

TEST(CorrectSampleLenOptions, SketchSizesBroughtIntoRange) {
  qb::test::LogLines logs;
  Options o;
  o.max_sample_slots = 2000000;
  o.sample_rate_limit = 1048588;
  CorrectSampleLenOptions(o);
  EXPECT_EQ(o.max_sample_slots, kMaxSketchKeys);
  EXPECT_EQ(o.sample_rate_limit, 1048588);
  EXPECT_NE(logs.Text().find("max-sample-slots 2000000 is above the supported 1048588; using 1048588"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("sample-rate-limit"), std::string::npos);
  // The clamped sizes make the chain's sketches without a fault.
  EXPECT_NO_THROW(NewSamplingChain(o, queryagent::filter::ProcessUniform()));
  o.sample_rate_limit = 1048589;
  CorrectSampleLenOptions(o);
  EXPECT_EQ(o.sample_rate_limit, kMaxSketchKeys);
}

}  // namespace
}  // namespace qb::dbagent
