#include "snifferagent/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>

#include "common/fatal.h"
#include "config/text.h"
#include "core/digest/digest.h"
#include "dbagent/link.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "options/options.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/utils/u64dllist/list.h"
#include "queryagent/comment_sample.h"
#include "queryagent/filter/audit/audit.h"
#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/debug_queries/debug_queries.h"
#include "queryagent/filter/filter.h"
#include "queryagent/filter/pattern/pattern.h"
#include "runtime/files.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/procs.h"
#include "runtime/text.h"
#include "sys/privileges.h"
#include "sys/ps/bindings.h"
#include "xnet/netsetup.h"
#include "xnet/url.h"

namespace qb::snifferagent {
namespace {

using runtime::Join;
using runtime::SplitAll;
using runtime::TrimSpace;

// ValidToken: printable bytes only, since the token goes into a header line.
bool ValidToken(const std::string& token) {
  if (token.empty()) return false;
  return std::none_of(token.begin(), token.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

void FetchConfig(config::Config& cfg, options::Options& o, uint64_t host) {
  api_client::ConfigReply reply = Current().client->Agents.GetConfig(host, cfg.Name);
  if (!reply.ok()) common::Fatalln(7, "failed to get config from the API:", reply.error());
  // The API may not change whether it may change the sample text: the value
  // and the source it had before the API's configuration are put back.
  bool saved = o.dyn_sample_text;
  auto before = cfg.sources.find("dyn-sample-text");
  std::optional<std::string> savedSource;
  if (before != cfg.sources.end()) savedSource = before->second;
  cfg.SetMultipleWithSource("api", reply.Config);
  o.dyn_sample_text = saved;
  if (savedSource) {
    cfg.sources["dyn-sample-text"] = *savedSource;
  } else {
    cfg.sources.erase("dyn-sample-text");
  }
}

void SetupLog(const config::Config& cfg, const options::Options& o, uint64_t host) {
  if (o.log_type == "file") {
    // The lock directory's rule, so that a fresh host needs no set-up. An
    // empty log-dir is the working directory, which is there.
    if (runtime::Status st = o.log_dir.empty() ? runtime::Status() : runtime::MakeDirs(o.log_dir); !st.ok()) {
      log::Fatalf("error creating log directory (%s): %s", o.log_dir, st.error().message());
    }
    std::string path = (std::filesystem::path(o.log_dir) / runtime::Format("%s_%d.log", cfg.Name, host)).string();
    log::logfile::Options lo;
    lo.MaxSize = LogfileMaxSize(o.log_max_size);
    lo.MaxBackups = static_cast<int>(
        std::clamp<int64_t>(o.log_max_backups, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (runtime::Status st = log::UseLogfile(path, lo); !st.ok()) log::Fatal(st.error().message());
  } else if (o.log_type == "syslog") {
    if (runtime::Status st = log::UseSyslog(runtime::Format("%s_%d", cfg.Name, host)); !st.ok()) {
      log::Fatal(st.error().message());
    }
  } else if (o.log_type != "stderr") {
    log::Fatal("illegal value for --log-type:" + o.log_type);
  }
  // A configured 7 was stored as 6; applying the stored level again keeps it 6.
  log::SetLevel(log::CurrentLevel());
  Current().client->Log = &api_client::WarnLog();
}

// WarnPlainAPI: a plain http:// API address stays allowed (a local proxy may
// stand there), but the operator is told what travels over it: before the
// first request, and again once the log has moved to its file, naming the
// address then in use (the API's configuration may have changed api-uri,
// not the address the requests go to).
void WarnPlainAPI() {
  const std::string base = api_client::ApiBaseURL();
  if (runtime::Lower(std::string_view(base).substr(0, 7)) != "http://") return;
  log::Warnf("api-uri %s is plain http: the API token is sent to it unencrypted", config::RedactURLOption(base));
}

// CheckAPIURI refuses an api-uri whose host is no host name or address (a
// password holding "://" leaves one): the requests would go there. One that
// does not parse at all fails the first request instead.
void CheckAPIURI(const std::string& apiURI) {
  if (!xnet::ParseURL(apiURI).ok()) return;
  if (auto u = xnet::ParseDialURL(apiURI); !u) log::Fatal("illegal value for --api-uri: " + u.error().message());
}

void SetupBindings(options::Options& o) {
  if (o.binding.empty()) log::Fatal("binding flag required.");
  if (!o.binding_add_interfaces.empty()) {
    std::vector<std::string> extra = parseIfaceBinding(o.binding_add_interfaces, !dbagent::supportIPv6.Is("false"));
    if (!extra.empty()) o.binding += "," + Join(extra, ",");
  }
  std::optional<sys::ps::Bindings> b = sys::ps::ParseBindings(o.binding, true);
  if (!b) log::Fatalln("invalid binding", o.binding);
  if (!b->GetNamespace().empty()) log::Fatalln("invalid binding namespace", o.binding);
  Settings& s = Current();
  s.bindingSpec = o.binding;
  o.binding = b->GetBinds();
  s.ipv6Enabled = b->RequiresIPv6();
  if (dbagent::supportIPv6.Is("true")) s.ipv6Enabled = true;
  if (dbagent::supportIPv6.Is("false")) s.ipv6Enabled = false;
}

void SetupCaptureMode(options::Options& o) {
  std::transform(o.capture_mode.begin(), o.capture_mode.end(), o.capture_mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  using proto::tcp::sniffer::CapSyncMode;
  if (o.capture_mode == "auto") {
    Current().captureSyncMode = CapSyncMode::kModeAuto;
  } else if (o.capture_mode == "sync") {
    Current().captureSyncMode = CapSyncMode::kModeSync;
  } else if (o.capture_mode == "async") {
    Current().captureSyncMode = CapSyncMode::kModeAsync;
  } else {
    log::Fatal("Unknown capture mode");
  }
}

void SetupFilters(const options::Options& o, const dbagent::Options& m) {
  namespace filter = queryagent::filter;
  if (!o.query_audit_pattern.empty()) {
    runtime::Result<filter::FilterPtr> audit = filter::audit::New(o.query_audit_pattern);
    if (!audit.ok()) log::Fatal(audit.error().message());
    filter::extraFilters.push_back(*audit);
  }
  if (o.enable_audit_first_filter) {
    filter::extraFilters.push_back(filter::audit_first::New(static_cast<int>(m.max_sample_slots)));
  }
  if (!o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty()) {
    runtime::Result<filter::FilterPtr> pattern =
        filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
    if (!pattern.ok()) log::Fatal(pattern.error().message());
    filter::patternFilter = *pattern;
  }
  dbagent::debugQueryIDs = parseDebugQueries(o.debug_queries);
  filter::extraFilters.push_back(filter::debug_queries::New(dbagent::debugQueryIDs));
}

// SizeBound is a size option and the largest value it may take.
struct SizeBound {
  std::string_view name;
  int64_t options::Options::*value;
  int64_t max;
};

// The connection list and the set of known digest families are lists that
// allocate every node at their start and address it by a 32-bit index; the
// digest queue's size is carried as an int, and a larger one would wrap.
constexpr SizeBound kSizeBounds[] = {
    {"max-conn", &options::Options::max_conn, proto::utils::u64dllist::kMaxCapacity},
    {"max-query-slots", &options::Options::max_query_slots, proto::utils::u64dllist::kMaxCapacity},
    {"digest-queue-size", &options::Options::digest_queue_size, std::numeric_limits<int>::max()},
};

// SetupProcessors confines the agent to `numProcs` of the processors it was
// allowed at start. The agent runs on without it when the system refuses.
void SetupProcessors(int64_t numProcs) {
  runtime::Result<runtime::ProcessorSet> allowed = runtime::AllowedProcessors();
  if (!allowed.ok()) {
    log::Warnf("num-procs %d: cannot read the processors allowed: %v", numProcs, allowed.error());
    return;
  }
  const runtime::ProcessorSet chosen = runtime::ChooseProcessors(*allowed, numProcs);
  if (chosen.size() == allowed->size()) return;
  if (runtime::Status st = runtime::ConfineProcessors(chosen); !st.ok()) {
    log::Warnf("num-procs %d: cannot confine the agent to %d of its %d processors: %v", numProcs, chosen.size(),
               allowed->size(), st.error());
  }
}

}  // namespace

Settings& Current() {
  static Settings s;
  return s;
}

int64_t statsMultiplier(uint64_t subsampling, bool scaling) {
  if (!scaling) return 1;
  return int64_t{1} << std::min<uint64_t>(subsampling, 8);
}

int64_t DecoderTextLimit(const options::Options& o, const dbagent::Options& m) {
  if (!m.query_log.empty() || !o.query_whitelist_pattern.empty() || !o.query_blacklist_pattern.empty() ||
      !o.query_audit_pattern.empty()) {
    return -1;
  }
  return std::max(m.max_sample_length, m.max_important_sample_length);
}

std::optional<std::string> SizeRefusal(const options::Options& o) {
  for (const SizeBound& b : kSizeBounds) {
    const int64_t v = o.*b.value;
    if (v < 1 || v > b.max) return runtime::Format("illegal value for --%s:%d", b.name, v);
  }
  return std::nullopt;
}

int64_t LogfileMaxSize(int64_t megabytes) {
  constexpr int64_t kMB = 1'000'000;
  if (megabytes > std::numeric_limits<int64_t>::max() / kMB) return std::numeric_limits<int64_t>::max();
  if (megabytes < std::numeric_limits<int64_t>::min() / kMB) return std::numeric_limits<int64_t>::min();
  return megabytes * kMB;
}

void GoRobust(std::string name, std::function<void()> f) {
  runtime::Go(std::move(name), [f = std::move(f)] { robustly::Run(f, &Current().robustOptions); });
}

std::vector<std::string> parseIfaceBindingWith(
    const std::string& text, bool allowIPv6,
    const std::function<std::vector<xnet::IP>(const std::string& pattern, bool ipv6)>& deviceIPs) {
  std::vector<std::string> result;
  bool invalid = false;
  for (std::string_view item : SplitAll(text, ",")) {
    size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      invalid = true;
      continue;
    }
    std::string_view expr = TrimSpace(item.substr(0, colon));
    std::string_view port = TrimSpace(item.substr(colon + 1));
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (expr.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n >= 65535) {
      invalid = true;
      continue;
    }
    for (const xnet::IP& ip : deviceIPs(std::string(expr), allowIPv6)) {
      std::string host = xnet::IPString(ip);
      std::string bind = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::string(port);
      if (std::find(result.begin(), result.end(), bind) == result.end()) result.push_back(bind);
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

std::vector<std::string> parseIfaceBinding(const std::string& text, bool allowIPv6) {
  return parseIfaceBindingWith(text, allowIPv6, proto::tcp::sniffer::SniffableDeviceIPs);
}

std::map<uint64_t, bool> parseDebugQueries(const std::string& text) {
  std::map<uint64_t, bool> ids;
  for (std::string_view raw : SplitAll(text, " ")) {
    std::string_view item = TrimSpace(raw);
    if (item.empty()) continue;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v, 10);
    if (ec == std::errc() && end == item.data() + item.size() && v != 0) {
      ids[v] = true;
      continue;
    }
    auto hex = std::from_chars(item.data(), item.data() + item.size(), v, 16);
    bool parsed = hex.ec == std::errc() && hex.ptr == item.data() + item.size();
    if (parsed && item.size() == 16 && v != 0) {
      ids[v] = true;
      continue;
    }
    std::string why = "<nil>";
    if (!parsed) {
      why = runtime::Format("parsing %q: %s", item,
                            hex.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    }
    log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, item, why);
  }
  return ids;
}

void ConfigInit(config::Config& cfg, std::string_view buildInfo) {
  options::Options& o = options::Opts();
  dbagent::Options& m = dbagent::Opts();
  Settings& s = Current();

  // The sampling filters' random source is seeded with the time of its first use.
  (void)queryagent::filter::ProcessUniform();
  cfg.Init();
  options::Register(cfg, o);
  dbagent::ConfigInit(cfg, buildInfo);
  const uint64_t host = m.host_id;

  if (o.dump_file.empty() && !sys::CurrentProcessHasPrivileges(sys::kElevatedAdmin)) {
    common::Fatalln(9, "need to run as root / elevated admin");
  }
  if (!ValidToken(o.api_token)) common::Fatalln(3, "api-token flag required.");
  CheckAPIURI(o.api_uri);
  api_client::SetApiBaseURL(o.api_uri);
  WarnPlainAPI();
  s.client = api_client::NewClient(o.api_token);
  if (runtime::Status st = xnet::NetSetup(
          {.proxy_uri = o.proxy_uri, .override_os_certs = o.override_os_certs, .skip_certs = o.skip_certs});
      !st.ok()) {
    common::Fatalln(4, "bad proxy:", st.error());
  }
  if (o.fetch_config) FetchConfig(cfg, o, host);
  dbagent::CorrectSampleLenOptions();
  if (o.dyn_sample_text) o.disable_sampling = false;
  s.client->SetReadOnly(m.dry_run);
  s.robustOptions = robustly::RunOptions{o.robust_rate, o.robust_timeout, runtime::Duration{0}, true,
                                         [](const std::string& line) { log::Warnln(line); }};
  SetupLog(cfg, o, host);
  if (o.log_type == "file") {
    cfg.WarnUnreadArguments();
    WarnPlainAPI();
  }
  SetupBindings(o);
  SetupCaptureMode(o);
  if (std::optional<std::string> refusal = SizeRefusal(o)) log::Fatal(*refusal);
  s.statsMultiplier = statsMultiplier(o.capture_subsampling, o.subsample_scaling);
  s.subsamplingBits = static_cast<uint8_t>(std::min<uint64_t>(o.capture_subsampling, 8));
  proto::tcp::sniffer::SetStreamLengthLimit(o.stream_length_limit);
  core::digest::SetMaxDigestLen(o.max_digest_length);
  core::digest::SetCollapsibleIdPrefix(o.digest_pfx_collapse.items());
  core::digest::SetStopwords(o.digest_stopwords.items());
  core::digest::SetBlacklistedTags(o.tag_blacklist.items());
  SetupFilters(o, m);
  s.useCommentPattern = !o.query_comment_pattern.empty();
  if (runtime::Status st = queryagent::SetCommentPattern(o.query_comment_pattern); !st.ok()) {
    log::Fatalf("Invalid query-comment-pattern regexp %q : %v", o.query_comment_pattern, st.error());
  }
  SetupProcessors(o.num_procs);
}

}  // namespace qb::snifferagent
