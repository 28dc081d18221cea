#pragma once
// The metric and sampling options, and the one parse of every configuration
// source of the process. The values live in one process-wide record, filled
// by ConfigInit on the main task before any other task exists and read
// afterwards without a lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qb::dbagent {

// Options holds the values of the options that ConfigInit registers.
struct Options {
  // Print-and-exit switches.
  bool help_secret = false;
  bool license = false;
  bool build_version = false;

  // Process.
  uint64_t host_id = 0;
  int64_t log_level = 4;
  bool dry_run = false;

  // Query metrics.
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool digest_metrics = true;
  double max_avg_digest_rate = 10.0;

  // Sampling.
  int64_t max_sample_slots = 7500;
  double sample_interval = 360.0;
  double sample_min_family_time = 1.0;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;

  // Accepted for old configurations; nothing reads them.
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
};

// Opts is the process-wide record of the values.
Options& Opts();

// The longest sample text the agent sends; sample lengths outside 1..this
// are brought to it.
inline constexpr int64_t kMaxSampleLength = 63488;

// ConfigInit registers the metric and sampling options on `cfg` (which
// already holds every other option of the agent), parses every source once,
// serves the print-and-exit options (help-secret, license, build-version,
// printing `buildInfo`), applies the logging level, warns of configuration
// keys that name no option and requires a host id.
// It returns only when the configuration is complete; otherwise it ends the
// process (status 0 after printing, 1 on a parse error or a missing host id).
void ConfigInit(qb::config::Config& cfg, std::string_view buildInfo);

// RegisterOptions is ConfigInit's first step: hides its hidden names, then
// defines the options bound to `o`.
void RegisterOptions(qb::config::Config& cfg, Options& o);

// The most keys a last-seen sketch can be sized for.
inline constexpr int64_t kMaxSketchKeys = 1048588;

// CorrectSampleLenOptions brings both sample lengths into 1..kMaxSampleLength
// and raises the important length to at least the normal one. It also
// brings max-sample-slots and sample-rate-limit, which size the sampling
// sketches, down to kMaxSketchKeys with a warning: a larger value would make
// every start of the samples loop fault. Run after the web API's
// configuration has been applied.
void CorrectSampleLenOptions();
void CorrectSampleLenOptions(Options& o);

// LicenseNotice is the usage terms of the program and of the libraries
// linked into it.
std::string_view LicenseNotice();

}  // namespace qb::dbagent
