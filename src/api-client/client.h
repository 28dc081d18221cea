#pragma once
// The web API client: one process-wide Client that every reporting component
// shares. Each endpoint operation is one makeRequest call: the URL is the
// process-wide base URL, "/v2" and the endpoint path; the body is JSON
// compressed with gzip; the bearer token and fixed headers go with every
// request; an exchange is bounded to 60 s; redirects are never followed; a
// status above 299 is an error. Nothing is retried: callers log and go on.
// Requests go through the process-wide HTTP transport (qb::xnet), so the
// route, proxy and TLS roots are whatever network set-up installed.
// In read-only (dry-run) mode requests other than GET and HEAD are answered
// locally with "200 OK". Requests and body bytes are counted per endpoint
// group for the API-traffic metrics.
//
// Secrets: the token travels only in the Authorization header; no error text
// or log line of this module holds it, and URLs in error texts have any
// user-info password masked.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-client/records.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/result.h"

namespace qb::api_client {

// The base URL that a missing setting leaves: a reserved name that never
// resolves, so that the token is not sent anywhere by accident.
inline constexpr std::string_view kDefaultApiBaseURL = "https://api.quillbarrow.invalid";
// apiVersion is the path segment between the base URL and an endpoint path.
inline constexpr std::string_view apiVersion = "v2";
// kUserAgent is this client's product token and version.
inline constexpr std::string_view kUserAgent = "qb-api-client/v0.2.4";
// kRequestTimeout bounds one exchange, connection set-up included.
inline constexpr runtime::Duration kRequestTimeout = std::chrono::seconds(60);
// kMaxReplyBody bounds every reply body. The largest reply an endpoint sends
// is the configuration fetch's map of option values, which holds no more than
// a configuration file may (tag and filter lists with long values): the
// file's bound serves. The other replies are small or empty.
inline constexpr size_t kMaxReplyBody = size_t{16} << 20;
// The error of a redirect reply, which is never followed.
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";

// SetApiBaseURL sets apiBaseURL (scheme, host and a path prefix, without a
// trailing slash); the driver sets it from `api-uri` before the first
// request. Every request reads it anew.
void SetApiBaseURL(std::string url);
std::string ApiBaseURL();

// Logger receives the client's warnings.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view fmt, std::initializer_list<runtime::Arg> args) = 0;
};

// WarnLog is the process log's WARN lines as a Logger.
Logger& WarnLog();

// ApiResponse is the web API's reply as a caller sees it. Its body has been
// consumed by the time the caller gets it.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // code and reason, "404 Not Found"
  std::vector<std::pair<std::string, std::string>> Header;
};

// Reply is what every request gives back: the reply when one came (also
// with most errors), and whether the call failed.
struct Reply {
  std::optional<ApiResponse> Response;
  runtime::Status Err;

  bool ok() const { return Err.ok(); }
  const runtime::Error& error() const { return Err.error(); }
};

// ConfigReply is GetConfig's reply with the fetched option values.
struct ConfigReply : Reply {
  std::map<std::string, std::string> Config;
};

// QueryParams are a request's query parameters.
using QueryParams = std::map<std::string, std::string>;

// buildQueryString: "" for no parameters, else "?" and the pairs in form
// encoding, sorted by name.
std::string buildQueryString(const QueryParams& query);

// DecodeTarget receives a decoded JSON reply and says whether it fits.
using DecodeTarget = std::function<runtime::Status(const nlohmann::json& value)>;

// DecodeReply reads the first JSON value of a reply body into `target`. An
// empty body is the end of input, an error only when `declared` (the reply's
// Content-Length, -1 for none) is positive.
runtime::Status DecodeReply(std::string_view body, int64_t declared, const DecodeTarget& target);

// TextMapTarget decodes an object of text values (or null) into `out`.
DecodeTarget TextMapTarget(std::map<std::string, std::string>* out);

// Stats is API traffic since start: requests, compressed body bytes, and
// body bytes per endpoint group (the path's first segment, "_" for none).
struct Stats {
  uint64_t Requests = 0;
  uint64_t Bytes = 0;
  std::map<std::string, uint64_t> BytesPerGroup;
};

// GetStats sums the traffic of every client that NewClient made.
Stats GetStats();

class Client;

// AgentsService holds the per-agent endpoints. `agent` is the program name
// and goes into the path unchanged, as the host id does in decimal.
class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}

  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features);
  // GetConfig fetches the option values that the service holds for the agent.
  ConfigReply GetConfig(uint64_t host, std::string_view agent);
  // ReportConfig sends a copy of `config` whose secret values read "secret":
  // those of keys beginning "secret-" and of sensitive options, when not empty.
  Reply ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config);
  // SendProfile sends profile bytes of one kind as a base64 JSON string.
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view kind, std::string_view data);

 private:
  Client& client_;
};

// EventsService posts events.
class EventsService {
 public:
  explicit EventsService(Client& client) : client_(client) {}
  // Create sets an empty Group of the caller's event to "system", then posts it.
  Reply Create(Event& event);

 private:
  Client& client_;
};

// QueriesService uploads query digests.
class QueriesService {
 public:
  explicit QueriesService(Client& client) : client_(client) {}
  Reply BulkCreate(const std::vector<Query>& queries);

 private:
  Client& client_;
};

// Client is the web API client. It is made once by NewClient and lives until
// the process ends; any task may call it at any time.
class Client {
  struct Passkey {};

 public:
  Client(Passkey, const std::string& token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  friend std::shared_ptr<Client> NewClient(const std::string& token);

  // Headers go with every request. Set at start-up, read-only afterwards.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{*this};
  EventsService Events{*this};
  QueriesService Queries{*this};
  // Log receives the unexpected-payload warning; none until the driver sets
  // it (to WarnLog()) during start-up.
  Logger* Log = nullptr;

  // SetReadOnly turns dry-run mode on or off.
  void SetReadOnly(bool on) { read_only_.store(on, std::memory_order_relaxed); }
  // SetTimeout changes the bound of one exchange (kRequestTimeout at first).
  void SetTimeout(runtime::Duration d) { timeout_ns_.store(d.count(), std::memory_order_relaxed); }

  // makeRequest is the one request routine. `path` begins with "/"; `target`,
  // when given, receives the decoded JSON reply.
  Reply makeRequest(std::string_view method, std::string_view path, const QueryParams& query, const Json& body,
                    const DecodeTarget* target = nullptr);

  // GetStats is this client's traffic since start.
  Stats GetStats();

 private:
  void countRequest(std::string_view path, uint64_t bytes);

  std::atomic<bool> read_only_{false};
  std::atomic<int64_t> timeout_ns_{kRequestTimeout.count()};

  std::mutex stats_mu_;  // guards the two counters below
  std::map<std::string, uint64_t> bytes_sent_;
  uint64_t request_count_ = 0;
};

// NewClient makes a client with the bearer token and the fixed headers and
// adds it to the clients that GetStats sums.
std::shared_ptr<Client> NewClient(const std::string& token);

}  // namespace qb::api_client
