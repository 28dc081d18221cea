#include "options/options.h"

#include <chrono>

#include "core/digest/digest.h"
#include "dbagent/link.h"
#include "runtime/format.h"

namespace qb::options {

Options& Opts() {
  static Options opts;
  return opts;
}

std::vector<std::string>& DefaultCollapsiblePrefixes() {
  static std::vector<std::string> prefixes = {"temp_", "tmp_"};
  return prefixes;
}

const std::vector<std::string>& HiddenNames() {
  static const std::vector<std::string> names = {
      "override-os-certs",
      "skip-certs",
      "fetch-config",
      "mysql-metrics-uri",
      "binding-add-interfaces",
      "dump-file",
      "capture-mode",
      "capture-subsampling",
      "subsample-scaling",
      "pid-dir",
      "profiling",
      "query-log-buffer-size",
      "robust-rate",
      "robust-timeout",
      "digest-stopwords",
      "query-audit-pattern",
      "enable-audit-first-filter",
      "block-fanout",
      "autolimit-digest-rate",
      "tag-with-conn-id-level",
      "sample-batch-size",
      "query-log",
      "max-sample-length",
  };
  return names;
}

namespace {

// WithDefault gives a list option's variable its default, set from the
// default's text form, before the option is defined around it.
config::StringSlice& WithDefault(config::StringSlice& s, const std::vector<std::string>& def) {
  std::string text;
  for (size_t i = 0; i < def.size(); i++) text += (i ? "," : "") + def[i];
  s = config::StringSlice();
  if (!text.empty()) (void)s.Set(text);
  return s;
}

}  // namespace

void Register(config::Config& cfg, Options& o) {
  cfg.Hide(HiddenNames());
  cfg.sensitive.insert("api-token");
  config::FlagSet& f = *cfg.flags;
  using std::chrono::seconds;

  f.StringVar(&o.api_token, "api-token", "", "The token to use for API communications");
  f.StringVar(&o.api_uri, "api-uri", "https://api.quillbarrow.invalid", "The URI of the Quillbarrow API");
  f.StringVar(&o.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  f.BoolVar(&o.override_os_certs, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  f.BoolVar(&o.skip_certs, "skip-certs", false,
            "Make TLS accept any certificate presented by the server and any host name in that certificate");
  f.BoolVar(&o.fetch_config, "fetch-config", true, "Fetch configuration from, and report it to, the API");
  f.StringVar(&o.run_dir, "run-dir", "/var/run/quillbarrow", "Base run directory for Quillbarrow's agents");
  f.Var(&WithDefault(o.aggr_uri, {"/var/run/quillbarrow/qb-aggregator/ipc.gob", "127.0.0.1:8034"}), "aggr-uri",
        "The URI of the Quillbarrow qb-aggregator agent");
  f.BoolVar(&o.aggr_bin_proto, "aggr-bin-proto", true, "Use the binary protocol when sending to qb-aggregator");
  f.StringVar(&o.mysql_metrics_uri, "mysql-metrics-uri", "",
              "The URI of the Quillbarrow qb-mysql-metrics agent (DEPRECATED)");

  f.StringVar(&o.binding, "binding", "", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  f.StringVar(&o.binding_add_interfaces, "binding-add-interfaces", "",
              "Comma separated additional bind strings formatted as interfaceRegex:port");
  f.StringVar(&o.capture_device, "capture-device", "", "device to listen on; 'any' will listen on all in Linux");
  f.StringVar(&o.dump_file, "dump-file", "", "Read from this tcpdump file");
  f.StringVar(&o.capture_mode, "capture-mode", "sync", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  f.Int64Var(&o.capture_buflen, "capture-buflen", 8388608, "Buffer size, in bytes, for the packet sniffer");
  f.Int64Var(&o.capture_snaplen, "capture-snaplen", 65552, "Maximum snapshot length to capture");
  f.Int64Var(&o.capture_timeout, "capture-timeout", 0, "Maximum time to wait before emptying capture buffer");
  f.Var(&dbagent::supportIPv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  f.Int64Var(&o.vlan_level, "vlan-level", 0, "Support this many VLAN tags in a packet");
  f.Int64Var(&o.vlan_id, "vlan-id", 0, "The first VLAN header should match this id");
  f.Int64Var(&o.max_conn, "max-conn", 8000, "Track at most this many connections");
  f.Int64Var(&o.stream_length_limit, "stream-length-limit", 400,
             "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  f.Uint64Var(&o.capture_subsampling, "capture-subsampling", 0,
              "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  f.BoolVar(&o.subsample_scaling, "subsample-scaling", true, "Adjust stats to subsampling frequency");

  f.StringVar(&o.log_dir, "log-dir", "/var/log/quillbarrow/",
              "Directory where this program will write its log (for --log-type=file)");
  f.StringVar(&o.log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  f.Int64Var(&o.log_max_size, "log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
  f.Int64Var(&o.log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  f.StringVar(&o.lock_dir, "lock-dir", "/var/lock/quillbarrow",
              "Directory where this program will write its lock file");
  f.StringVar(&o.pid_dir, "pid-dir", "/var/run", "Directory where this program will write its PID file");
  f.StringVar(&o.profiling, "profiling", "",
              "Upload run-time profiles taken with the CPU and heap profilers (kinds: cpu, heap); "
              "profiling: <type>/<interval>, e.g. cpu/30s");
  f.Int64Var(&o.query_log_buffer_size, "query-log-buffer-size", 4096, "Buffer size, in bytes, for the query log.");
  f.Int64Var(&o.num_procs, "num-procs", 1, "set the number of processors that run the agent's tasks at once");
  f.Float64Var(&o.robust_rate, "robust-rate", 1.0, "Maximum permitted panics per second");
  f.DurationVar(&o.robust_timeout, "robust-timeout", seconds(5), "Maximum permitted time for exceeding --robust-rate");

  f.Int64Var(&o.query_obfuscation, "query-obfuscation", 0,
             runtime::Format("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(core::digest::delimitersFlag, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(WithDefault(o.tag_blacklist, {"uuid"}), "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(WithDefault(o.digest_pfx_collapse, DefaultCollapsiblePrefixes()), "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(WithDefault(o.digest_stopwords, {}), "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  f.Int64Var(&o.max_digest_length, "max-digest-length", 2048, "Max length of query text to be digested (-1=infinite)");
  f.Int64Var(&o.max_query_slots, "max-query-slots", 20000, "Max number of query digests to remember");
  f.Int64Var(&o.digest_queue_size, "digest-queue-size", 500,
             "The number of query digests to queue for sending to the api at a time. If more queries than this are "
             "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
             "query.");
  f.BoolVar(&o.disable_sampling, "disable-sampling", false, "Do not take full-text samples of queries");
  f.BoolVar(&o.dyn_sample_text, "dyn-sample-text", false,
            "Allow dynamically enabling full query sampling when instructed by supervisor");
  f.StringVar(&o.query_comment_pattern, "query-comment-pattern", "",
              "Whether samples should be restricted to query comments: '' No, '*' Yes, '...' regexp describing "
              "desired part of comment.");
  f.StringVar(&o.query_whitelist_pattern, "query-whitelist-pattern", "",
              "Regular expression describing the queries that should be sampled. If not specified defaults to all "
              "queries. Operates independently of query-blacklist-pattern.");
  f.StringVar(&o.query_blacklist_pattern, "query-blacklist-pattern", "",
              "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
              "queries. Operates independently of query-whitelist-pattern.");
  f.StringVar(&o.query_audit_pattern, "query-audit-pattern", "",
              "Regular expression describing the queries that should be audited. Queries that match this pattern "
              "will be sampled at the first occurrence.");
  f.BoolVar(&o.enable_audit_first_filter, "enable-audit-first-filter", false,
            "Enable the audit-first query sample filter");
  f.StringVar(&o.debug_queries, "debug-queries", "", "csv list of query ids to debug");
  f.BoolVar(&o.block_fanout, "block-fanout", false,
            "If set, don't let the fanout task drop query events when the downstream channel is full.");
  f.BoolVar(&o.autolimit_digest_rate, "autolimit-digest-rate", true,
            "Automatically set digest levels to limit digest rate");
  f.Uint64Var(&o.tag_with_conn_id_level, "tag-with-conn-id-level", 0, "Tag each query with its connection id");
  f.Int64Var(&o.sample_batch_size, "sample-batch-size", 0, "DEPRECATED");
}

}  // namespace qb::options
