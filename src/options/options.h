#pragma once
// The agent driver's own options: the web API and network, capture, logging
// and process, digester and sampling settings. The values live in one
// process-wide record, filled by the one parse on the main task before any
// other task exists and only read afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/values.h"
#include "runtime/clock.h"

namespace qb::options {

// Options holds the values of the options that Register defines.
struct Options {
  // Web API, peers and network.
  std::string api_token;
  std::string api_uri;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;
  std::string run_dir;
  config::StringSlice aggr_uri;
  bool aggr_bin_proto = true;
  std::string mysql_metrics_uri;
  // Capture.
  std::string binding;
  std::string binding_add_interfaces;
  std::string capture_device;
  std::string dump_file;
  std::string capture_mode;
  int64_t capture_buflen = 0;
  int64_t capture_snaplen = 0;
  int64_t capture_timeout = 0;
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  int64_t max_conn = 0;
  int64_t stream_length_limit = 0;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  // Logging, files and process.
  std::string log_dir;
  std::string log_type;
  int64_t log_max_size = 0;
  int64_t log_max_backups = 0;
  std::string lock_dir;
  std::string pid_dir;
  std::string profiling;
  int64_t query_log_buffer_size = 0;
  int64_t num_procs = 0;
  double robust_rate = 0;
  runtime::Duration robust_timeout{0};
  // Digester and sampling.
  int64_t query_obfuscation = 0;
  config::StringSlice tag_blacklist;
  config::StringSlice digest_pfx_collapse;
  config::StringSlice digest_stopwords;
  int64_t max_digest_length = 0;
  int64_t max_query_slots = 0;
  int64_t digest_queue_size = 0;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_comment_pattern;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::string debug_queries;
  bool block_fanout = false;
  bool autolimit_digest_rate = true;
  uint64_t tag_with_conn_id_level = 0;
  int64_t sample_batch_size = 0;
};

// Opts is the process-wide record.
Options& Opts();

// The default list of identifier prefixes that collapse; the program entry
// empties it before Register makes it the default of digest-pfx-collapse.
std::vector<std::string>& DefaultCollapsiblePrefixes();

// HiddenNames are the driver's hidden options and two of the metric
// options, all left out of the help text.
const std::vector<std::string>& HiddenNames();

// Register hands the registry the hidden names, then defines the driver's
// options bound to `o` and marks api-token sensitive.
void Register(config::Config& cfg, Options& o);

}  // namespace qb::options
