#include "dbagent/options.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/format.h"

namespace qb::dbagent {

Options& Opts() {
  static Options opts;
  return opts;
}

void RegisterOptions(qb::config::Config& cfg, Options& o) {
  cfg.Hide("build-version", "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
           "disable-caller-metrics", "enable-cardinality-metrics", "max-cardinality-slots", "dry-run");
  qb::config::FlagSet& f = *cfg.flags;
  f.BoolVar(&o.help_secret, "help-secret", false, "Print all configuration options");
  f.BoolVar(&o.license, "license", false, "Print the usage terms of this program");
  f.BoolVar(&o.build_version, "build-version", false, "Print the packages and versions in this build");

  f.Uint64Var(&o.host_id, "host-id", 0, "Perform work related to this host ID");
  f.Int64Var(
      &o.log_level, "log-level", 4,
      qb::runtime::Format("Logging level (%s, %s, ... %s)", qb::log::LogLevel(qb::log::kDisabled).String(),
                          qb::log::LogLevel(qb::log::kFatal).String(), qb::log::LogLevel(qb::log::kDebug).String()));
  f.BoolVar(&o.dry_run, "dry-run", false, "If enabled, writes to the API are muted");

  f.BoolVar(&o.disable_tagging, "disable-tagging", false, "Disable query comment tagging feature");
  f.BoolVar(&o.disable_db_metrics, "disable-db-metrics", false, "Disable per-DB metrics for queries");
  f.BoolVar(&o.disable_user_metrics, "disable-user-metrics", false, "Disable per-user metrics for queries");
  f.BoolVar(&o.disable_caller_metrics, "disable-caller-metrics", false, "Disable per-host metrics for queries");
  f.BoolVar(&o.digest_metrics, "digest-metrics", true,
            "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  f.Float64Var(&o.max_avg_digest_rate, "max-avg-digest-rate", 10.0, "Maximum number of digests to send on average");

  f.Int64Var(&o.max_sample_slots, "max-sample-slots", 7500,
             "Max number of families to simultaneously keep sample data for");
  f.Float64Var(&o.sample_interval, "sample-interval", 360.0,
               "Number of seconds between mandatory sampling (per family)");
  f.Float64Var(&o.sample_min_family_time, "sample-min-family-time", 1.0,
               "Minimum total family time in seconds to consider for sampling");
  // The text says seconds, but the value is a count of samples per minute;
  // the help row is kept as users know it.
  f.Int64Var(&o.sample_rate_limit, "sample-rate-limit", 120, "Minimum seconds between samples");
  f.Int64Var(&o.max_sample_length, "max-sample-length", 4096, "Max length [truncation] for queries to be sampled");
  f.Int64Var(&o.max_important_sample_length, "max-important-sample-length", 16384,
             "Max length [truncation] for important queries to be sampled");
  f.StringVar(&o.query_log, "query-log", "",
              "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");

  f.BoolVar(&o.enable_cardinality_metrics, "enable-cardinality-metrics", false, "DEPRECATED");
  f.Int64Var(&o.max_cardinality_slots, "max-cardinality-slots", 0, "DEPRECATED");
}

namespace {
[[noreturn]] void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  qb::runtime::ProcessExit(0);
}
}  // namespace

void ConfigInit(qb::config::Config& cfg, std::string_view buildInfo) {
  Options& o = Opts();
  RegisterOptions(cfg, o);
  if (qb::runtime::Status st = cfg.Parse(); !st.ok()) qb::log::Fatal(st.error().message());

  if (o.help_secret) {
    cfg.Usage(true);
    qb::runtime::ProcessExit(0);
  }
  if (o.license) PrintAndExit(std::string(LicenseNotice()) + "\n");
  if (o.build_version) PrintAndExit(std::string(buildInfo) + "\n");

  // The registry keeps the number as given; SetLevel brings it into 0..7.
  qb::log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 8)));
  // Before any check: a check that fails may be about an option that the
  // parse never read.
  cfg.WarnUnreadArguments();
  // Only now is it sure that the run goes on.
  cfg.WarnUnknownKeys();
  if (o.host_id == 0) qb::log::Fatal("host-id flag required.");
}

void CorrectSampleLenOptions(Options& o) {
  auto limit = [](int64_t& v) {
    if (v < 1 || v > kMaxSampleLength) v = kMaxSampleLength;
  };
  limit(o.max_sample_length);
  limit(o.max_important_sample_length);
  o.max_important_sample_length = std::max(o.max_important_sample_length, o.max_sample_length);

  auto sketchSize = [](const char* name, int64_t& v) {
    if (v <= kMaxSketchKeys) return;
    qb::log::Warnf("%s %d is above the supported %d; using %d", name, v, kMaxSketchKeys, kMaxSketchKeys);
    v = kMaxSketchKeys;
  };
  sketchSize("max-sample-slots", o.max_sample_slots);
  sketchSize("sample-rate-limit", o.sample_rate_limit);
}

void CorrectSampleLenOptions() { CorrectSampleLenOptions(Opts()); }

}  // namespace qb::dbagent
