#pragma once
// Test helpers of the registry: an agent-like option set and child-process
// runs for the paths that end the process.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "runtime/exit.h"
#include "support/tempdir.h"

namespace qb::config::testing {

// Options is the agent-like option set the tests register, with the names,
// kinds and defaults of the real agent where it has them.
struct Options {
  int64_t max_conn = 0;
  std::string api_token;
  std::string api_uri;
  std::string proxy_uri;
  std::string query_log;
  bool dry_run = false;
  StringSlice tag_blacklist{"uuid"};
  StringChoose digest_tags = NewStringChooseMap({{"no", 0}, {"name", 0x400}, {"value", 0x800}, {"both", 0xC00}}, "no");
  Duration slow_query_time{};
  double robust_rate = 0;
  int64_t max_important_sample_length = 0;
  bool autolimit_digest_rate = false;
  uint64_t host_id = 0;
  double big_rate = 0;
  Duration flush_interval{};
  std::string exactly30;
  std::string odd_default;
  Duration micro{};
};

// kDefaultConfigFile is the default list of configuration files: the agent's
// own, then the one its service's programs share.
inline constexpr std::string_view kDefaultConfigFile =
    "/nonexistent/quillbarrow/qb-ruruz-query.conf,/nonexistent/quillbarrow/global.conf";

inline void Identity(Config& c, std::string_view configFile = kDefaultConfigFile) {
  c.Name = "qb-ruruz-query";
  c.Version = "1.7.916";
  c.Synopsis = "Quillbarrow's Cassandra query capture agent.\n";
  c.ConfigFile = std::string(configFile);
  c.EnvPrefix = "QB";
  c.Environ = std::vector<std::string>{};
}

// Register fills `c` the way the program entry and the option setups do,
// with `configFile` as the default list of configuration files.
inline void Register(Config& c, Options& o, std::string_view configFile = kDefaultConfigFile) {
  Identity(c, configFile);
  c.Init();
  c.Hide("digest-tags", "dry-run");
  FlagSet& f = *c.flags;
  f.Int64Var(&o.max_conn, "max-conn", 8000, "Track at most this many connections");
  f.StringVar(&o.api_token, "api-token", "", "The token to use for API communications");
  c.sensitive.insert("api-token");
  f.StringVar(&o.api_uri, "api-uri", "https://api.quillbarrow.invalid", "The URI of the Quillbarrow API");
  f.StringVar(&o.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  f.StringVar(&o.query_log, "query-log", "",
              "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  f.BoolVar(&o.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  c.Add(o.tag_blacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  f.Var(&o.digest_tags, "digest-tags", "Whether to digest tag components");
  f.DurationVar(&o.slow_query_time, "slow-query-time", std::chrono::milliseconds(100),
                "If response time is higher than slow-query-time, flag query as Slow");
  f.Float64Var(&o.robust_rate, "robust-rate", 1.0, "Maximum permitted panics per second");
  f.Int64Var(&o.max_important_sample_length, "max-important-sample-length", 16384,
             "Max length [truncation] for important queries to be sampled");
  f.BoolVar(&o.autolimit_digest_rate, "autolimit-digest-rate", true,
            "Automatically set digest levels to limit digest rate");
  f.Uint64Var(&o.host_id, "host-id", 0, "Perform work related to this host ID");
  f.Float64Var(&o.big_rate, "big-rate", 1e6, "A rate of a million");
  f.DurationVar(&o.flush_interval, "flush-interval", std::chrono::minutes(1), "");
  f.StringVar(&o.exactly30, "exactly-thirty-col-entry", "", "Entry of exactly thirty columns");
  f.StringVar(&o.odd_default, "odd-default", "a\tb\"c\x1b\u2028\u00b5", "Quoting a<b>&c");
  f.DurationVar(&o.micro, "micro-duration-option", std::chrono::microseconds(1), "Micro");
}

// Registry is a fresh registry with the test options.
struct Registry {
  explicit Registry(std::string_view configFile = kDefaultConfigFile) { Register(cfg, opts, configFile); }
  Config cfg;
  Options opts;
};

// ChildResult is what a child process left behind.
struct ChildResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// RunInChild runs `fn` in a forked child with stdout and stderr caught. A
// failed Parse is reported like the agent does: the error on stderr, status 1.
inline ChildResult RunInChild(const std::function<Status()>& fn) {
  qb::test::TempDir dir("qb-config-test");
  std::string out_path = dir.path + "/out", err_path = dir.path + "/err";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    Status st = fn();
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      qb::runtime::ProcessExit(1);
    }
    qb::runtime::ProcessExit(100);  // Parse returned: the program would go on
  }
  int status = 0;
  ChildResult r;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  return r;
}

// ParseInChild registers the test options in a child and parses `args` as its
// command line with the environment `env`.
inline ChildResult ParseInChild(std::vector<std::string> args, std::vector<std::string> env = {},
                                const std::function<void(Config&)>& setup = nullptr) {
  return RunInChild([&]() -> Status {
    auto reg = std::make_unique<Registry>();
    reg->cfg.Environ = env;
    if (setup) setup(reg->cfg);
    std::vector<const char*> argv{"qb-ruruz-query"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    SetProcessArgs(static_cast<int>(argv.size()), argv.data());
    Status st = reg->cfg.Parse();
    (void)reg.release();  // the child ends without tearing down
    return st;
  });
}

}  // namespace qb::config::testing
