#pragma once
// The driver's option setup and start-up checks, and the settings they
// prepare for the agent run. ConfigInit runs once on the main task; the
// settings are only read afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "config/config.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "robustly/robustly.h"

namespace qb::options {
struct Options;
}  // namespace qb::options

namespace qb::dbagent {
struct Options;
}  // namespace qb::dbagent

namespace qb::snifferagent {

// Settings are what the start-up checks prepare for the agent run.
struct Settings {
  std::shared_ptr<api_client::Client> client;
  // The binding text as configured, with the additions of
  // binding-add-interfaces; the option binding itself ends up holding the
  // resolved bind strings.
  std::string bindingSpec;
  bool ipv6Enabled = false;
  proto::tcp::sniffer::CapSyncMode captureSyncMode = proto::tcp::sniffer::CapSyncMode::kModeSync;
  robustly::RunOptions robustOptions;
  // Scales counters of a sub-sampled capture.
  int64_t statsMultiplier = 1;
  // The connection sub-sampling bits handed to the sniffers.
  uint8_t subsamplingBits = 0;
  bool useCommentPattern = false;
  // Turned on by the program entry: the sniffers then hand payload that stays
  // incomplete to the decoder instead of dropping it.
  bool reportIncompletePayload = false;
  // The agent's own metric names and the per-protocol error names.
  std::string queryTableName;
  std::string protocolName;
};

// Current is the process's settings.
Settings& Current();

// ConfigInit registers the driver's options, lets the metric and sampling
// setup parse every source, and runs the start-up checks in order, ending the
// process on the first that fails.
void ConfigInit(config::Config& cfg, std::string_view buildInfo);

// GoRobust runs f on a task of its own under the panic-rate supervisor with
// the settings ConfigInit made.
void GoRobust(std::string name, std::function<void()> f);

// parseIfaceBinding turns "deviceRegex:port,..." into bind strings: every
// global address of the matching devices joined with the port as written.
// Invalid items are left out with one warning for the whole text.
std::vector<std::string> parseIfaceBinding(const std::string& text, bool allowIPv6);

// parseIfaceBindingWith is parseIfaceBinding over a given device listing.
std::vector<std::string> parseIfaceBindingWith(
    const std::string& text, bool allowIPv6,
    const std::function<std::vector<xnet::IP>(const std::string& pattern, bool ipv6)>& deviceIPs);

// parseDebugQueries reads the space-separated ids of debug-queries: decimal,
// or 16 hex digits; zero and anything else draw a warning.
std::map<uint64_t, bool> parseDebugQueries(const std::string& text);

// statsMultiplier is 2**n (n capped at 8, as the sniffers cap it) when
// scaling is on, else 1.
int64_t statsMultiplier(uint64_t subsampling, bool scaling);

// DecoderTextLimit is the longest statement text a decoder keeps in an event
// (its whole length is kept too): the longer sample length, since samples
// carry no more. It is -1, whole texts, when something reads more of a text
// than a sample: the query log writes it, and the whitelist, blacklist and
// audit patterns match it, so that a cut would change what they decide.
int64_t DecoderTextLimit(const options::Options& o, const dbagent::Options& m);

// SizeRefusal is the refusal, "illegal value for --<name>:<value>", of the
// first size option below 1 or above what its list or queue can hold: a list
// of no room tracks nothing, and a larger one cannot be indexed. None when
// every size fits.
std::optional<std::string> SizeRefusal(const options::Options& o);

// LogfileMaxSize is log-max-size in bytes (megabytes of 10^6 bytes),
// saturated instead of overflowing.
int64_t LogfileMaxSize(int64_t megabytes);

}  // namespace qb::snifferagent
