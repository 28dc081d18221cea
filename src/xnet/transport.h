#pragma once
// The process-wide HTTP transport: one libcurl-based round trip with the
// agent's route (direct, HTTP(S) proxy, SOCKS5 dialer), TLS roots and
// time-outs. NetSetup (netsetup.h) installs it at start-up; every HTTP client
// of the agent sends through DefaultTransport().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/parameter_store.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/signal.h"
#include "xnet/conn.h"
#include "xnet/dial.h"
#include "xnet/url.h"

namespace qb::xnet {

// Headers are header lines in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Request is one HTTP exchange to send. Only the headers given are sent
// (besides Host and Content-Length): no default Accept, Content-Type or
// Expect. Redirects are never followed; a 3xx comes back as the Response.
struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;  // sent with its Content-Length unless the method is GET or HEAD and it is empty
  // Overall limit of the exchange, reply body included; 0 is none. When it
  // runs out, the request is cancelled in flight as through `cancel`.
  runtime::Duration timeout{0};
  // Closing it cancels the request in flight (optional; must outlive the call).
  runtime::Signal* cancel = nullptr;
  // Largest reply body taken; 0 is none. A longer one ends the exchange with
  // BodyTooLarge, the rest left unread: a declared length above it is refused
  // at the body's first bytes.
  size_t max_body = 0;
};

// BodyTooLarge is the error of a reply body longer than `limit` bytes.
runtime::Error BodyTooLarge(size_t limit);

// Response is the reply to a Request.
struct Response {
  int status_code = 0;
  std::string status;  // code and reason: "404 Not Found"
  Headers headers;
  int64_t content_length = -1;  // declared Content-Length, -1 when undeclared
  std::string body;             // empty for HEAD
  // Header gives the first value of a header (name compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

// ProxyFunc names the HTTP proxy for a request URL, or none for direct.
using ProxyFunc = std::function<runtime::Result<std::optional<URL>>(const URL& request)>;
// DialFunc opens the TCP connection to `address`; `cancel` is the request's
// cancel signal when it has one.
using DialFunc = std::function<runtime::Result<ConnPtr>(runtime::Signal* cancel, const std::string& network,
                                                        const std::string& address)>;

// TransportSettings: what a LogTransport is made of.
struct TransportSettings {
  ProxyFunc proxy;  // empty: never a proxy
  DialFunc dial;    // empty: a plain Dial with the fixed time-outs
  bool skip_verify = false;
  // PEM certificates that replace the host's root store; empty: host store.
  std::string root_cas;
  // When set, gives the replacing certificates in place of root_cas, called
  // as each request is set up: a large bundle is then read at the first
  // request, not when the transport is made, and not at all in a run that
  // sends none.
  std::function<const std::string&()> root_cas_source;
  // The host store's file and directory when they are not the system's own
  // (SSL_CERT_FILE, SSL_CERT_DIR); empty: the system's.
  std::string host_ca_file, host_ca_dir;
  runtime::Duration tls_handshake_timeout = kTLSHandshakeTimeout;
  runtime::Duration response_header_timeout = kResponseHeaderTimeout;
  runtime::Duration idle_conn_timeout = kIdleConnTimeout;
  runtime::Clock* clock = &runtime::SystemClock();
};

// Transport carries one request to its server and brings back the reply.
class Transport {
 public:
  virtual ~Transport() = default;
  // RoundTrip gives the reply whatever its status; an error when no reply
  // came (connection, TLS, proxy, time-out, cancellation).
  virtual runtime::Result<Response> RoundTrip(const Request& req) = 0;
};

// LogTransport is the agent's transport. It speaks HTTP/1.1 only and keeps
// idle connections for reuse. A request cancelled in flight (its signal or
// its time-out) writes "Cancelling request with uri %q" before and "Request
// with uri %q successfully cancelled after %v" after the cancel.
class LogTransport final : public Transport {
 public:
  explicit LogTransport(TransportSettings s);
  ~LogTransport() override;
  runtime::Result<Response> RoundTrip(const Request& req) override;
  const TransportSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HostStoreFromEnv points the host store of `s` at SSL_CERT_FILE and
// SSL_CERT_DIR when they are set, as the host's other TLS programs do.
void HostStoreFromEnv(TransportSettings& s, const config::EnvLookup& env = config::ProcessEnv());

// CheckRequestURL parses a request URL and says whether a request can be made
// of it: an absolute http or https URL with a host, which libcurl accepts too.
runtime::Result<URL> CheckRequestURL(const std::string& url);

// DefaultTransport is the installed transport: direct connections with the
// host's roots until NetSetup replaces it.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

}  // namespace qb::xnet
