#include "xnet/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "config/text.h"
#include "log/log.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "xnet/ipnet.h"

namespace qb::xnet {

using runtime::Duration;
using runtime::Error;
using runtime::MonoTime;
using runtime::Result;
using runtime::Status;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// HostPort gives "host:port" of a URL with the scheme's port filled in.
std::string DialTarget(const URL& u) {
  std::string host = u.Hostname(), port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// RequestURI is the path and query as the request line carries them.
std::string RequestURI(const URL& u) {
  std::string s = u.opaque.empty() ? u.path : u.opaque;
  if (s.empty()) s = "/";
  if (!u.raw_query.empty()) s += "?" + u.raw_query;
  return s;
}

// StatusText is the standard reason phrase of a status code, "" for others.
std::string_view StatusText(long code) {
  static const std::map<long, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& l, const std::string& line) { l.reset(curl_slist_append(l.release(), line.c_str())); }

// Exchange is the state of one RoundTrip shared with curl's callbacks.
struct Exchange {
  const TransportSettings* s = nullptr;
  const Request* req = nullptr;
  // The request's cancel signal, or one of the exchange's own: a dial for a
  // request always has one, so its failure line says so.
  runtime::Signal* cancel = nullptr;
  runtime::Signal own_cancel;
  std::string uri;
  std::string target;  // host:port to dial: the proxy's or the server's
  bool tls = false;
  MonoTime start{}, dialed{}, sent{}, cancel_at{};
  bool got_header = false;
  std::optional<Error> dial_error;
  std::optional<std::string> abort_reason;
  Response resp;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // No exception may unwind through curl.
  try {
    Result<ConnPtr> c = x->s->dial ? x->s->dial(x->cancel, "tcp", x->target)
                                   : Dial(x->cancel, "tcp", x->target, kDialTimeout, Duration(RWTimeout().load()));
    if (!c) {
      x->dial_error = c.error();
      return CURL_SOCKET_BAD;
    }
    auto* sc = dynamic_cast<SocketConn*>(c->get());
    const int fd = sc ? sc->Release() : -1;
    if (fd < 0) {
      x->dial_error = Error("dial tcp " + x->target + ": connection cannot be handed to the HTTP client");
      return CURL_SOCKET_BAD;
    }
    x->dialed = x->s->clock->Mono();
    return fd;
  } catch (const std::exception& e) {
    x->dial_error = Error("dial tcp " + x->target + ": " + e.what());
  } catch (...) {
    x->dial_error = Error("dial tcp " + x->target + ": failed");
  }
  return CURL_SOCKET_BAD;
}

int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

int CloseSocket(void*, curl_socket_t fd) { return close(fd); }

size_t OnHeader(char* data, size_t size, size_t n, void* userp) try {
  auto* x = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  x->got_header = true;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx replies) starts the header set anew.
    x->resp.headers.clear();
    const size_t sp = line.find(' ');
    x->resp.status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
} catch (...) {
  return 0;
}

// ContentLength is the reply's declared body length, -1 when it has none.
int64_t ContentLength(const Response& r) {
  auto cl = r.Header("Content-Length");
  if (!cl || cl->empty()) return -1;
  char* end = nullptr;
  const long long v = std::strtoll(cl->c_str(), &end, 10);
  return end && *end == '\0' && v >= 0 ? v : -1;
}

// OnBody keeps the reply body. Past the request's bound it stops the
// transfer, so a peer that never ends its reply costs no more than the bound.
size_t OnBody(char* data, size_t size, size_t n, void* userp) try {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  std::string& body = x->resp.body;
  if (const size_t limit = x->req->max_body; limit > 0) {
    if (body.empty()) {
      const int64_t declared = ContentLength(x->resp);
      if (declared > static_cast<int64_t>(limit)) {
        x->abort_reason = BodyTooLarge(limit).message();
        return 0;
      }
      // The room is taken once, only touched as the body fills it: a body
      // that grew by moving would need twice its size at the last move.
      body.reserve(declared >= 0 ? static_cast<size_t>(declared) : limit);
    }
    if (len > limit - body.size()) {
      x->abort_reason = BodyTooLarge(limit).message();
      return 0;
    }
  }
  body.append(data, len);
  return len;
} catch (...) {
  return 0;
}

std::mutex share_mu[CURL_LOCK_DATA_LAST];

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { share_mu[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) { share_mu[data].unlock(); }

}  // namespace

Error BodyTooLarge(size_t limit) { return Error(runtime::Format("reply body larger than %d bytes", limit)); }

Result<URL> CheckRequestURL(const std::string& url) {
  auto u = ParseDialURL(url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") {
    return Error("unsupported protocol scheme " + runtime::Quote(u->scheme));
  }
  if (u->host.empty()) return Error("http: no Host in request URL");
  config::CurlGlobalInit();
  std::unique_ptr<CURLU, void (*)(CURLU*)> cu(curl_url(), curl_url_cleanup);
  if (!cu) return Error("curl_url failed");
  if (CURLUcode rc = curl_url_set(cu.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error(runtime::Format("parse %q: %s", config::RedactURLOption(url), curl_url_strerror(rc)));
  }
  return u;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct LogTransport::Impl {
  TransportSettings s;
  CURLSH* share = nullptr;
};

LogTransport::LogTransport(TransportSettings s) : impl_(std::make_unique<Impl>()) {
  config::CurlGlobalInit();
  impl_->s = std::move(s);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &ShareLock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

LogTransport::~LogTransport() { curl_share_cleanup(impl_->share); }

const TransportSettings& LogTransport::settings() const { return impl_->s; }

namespace {

// Watch holds what OnProgress needs of the handle to tell the phases apart.
struct Watch {
  Exchange* x;
  CURL* h;
};

// OnProgress runs at least once a second during a transfer: it enforces the
// cancel signal, the overall time-out, the TLS handshake time-out and the
// response header time-out.
int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) try {
  auto* w = static_cast<Watch*>(clientp);
  Exchange* x = w->x;
  const MonoTime now = x->s->clock->Mono();
  const Request& r = *x->req;
  const bool cancelled = r.cancel && r.cancel->IsClosed();
  const bool expired = r.timeout > Duration(0) && now - x->start >= r.timeout;
  if (cancelled || expired) {
    log::Warnf("Cancelling request with uri %q", x->uri);
    x->cancel_at = now;
    x->abort_reason = expired ? "request canceled (client time-out exceeded)" : "request canceled";
    return 1;
  }
  if (x->got_header) return 0;
  if (x->tls && x->dialed != MonoTime{}) {
    curl_off_t app = 0;
    curl_easy_getinfo(w->h, CURLINFO_APPCONNECT_TIME_T, &app);
    if (app == 0 && now - x->dialed >= x->s->tls_handshake_timeout) {
      x->abort_reason = "TLS handshake timeout";
      return 1;
    }
  }
  if (x->sent == MonoTime{}) {
    curl_off_t pre = 0;
    curl_easy_getinfo(w->h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0 && ulnow >= ultotal) x->sent = now;
  } else if (x->s->response_header_timeout > Duration(0) && now - x->sent >= x->s->response_header_timeout) {
    x->abort_reason = "timeout awaiting response headers";
    return 1;
  }
  return 0;
} catch (...) {
  return 1;
}

// CurlNewEnough: older libcurl cannot take over a socket this program
// connected itself, which every request does; say so rather than fail each
// connection oddly.
Status CurlNewEnough() {
  static const curl_version_info_data* const curl_info = curl_version_info(CURLVERSION_NOW);
  if (curl_info->version_num < 0x080000) {
    return Error(runtime::Format("libcurl %s is too old: 8.0.0 or newer is needed", curl_info->version));
  }
  return {};
}

// ChooseProxy asks the settings' proxy rule for the proxy of `url`, if any,
// and refuses a scheme the transfer cannot speak to.
Result<std::optional<URL>> ChooseProxy(const TransportSettings& s, const URL& url) {
  std::optional<URL> proxy;
  if (s.proxy) {
    auto p = s.proxy(url);
    if (!p) return p.error();
    proxy = std::move(*p);
  }
  if (proxy && proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5") {
    return Error("proxyconnect: unsupported proxy scheme " + runtime::Quote(proxy->scheme));
  }
  return proxy;
}

// Easy is one transfer handle with everything its options point at: curl
// keeps the pointers, not copies, so all of it lives as long as the handle.
// The members go in the reverse of their order here, the handle last.
struct Easy {
  std::unique_ptr<CURL, void (*)(CURL*)> handle{curl_easy_init(), curl_easy_cleanup};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string proxy_text, proxy_user, proxy_pass;
  Slist resolve;
  curl_blob roots{};
  Slist headers;
  Watch watch{};

  CURL* h() const { return handle.get(); }
};

// SetBasics: the URL, the shared connection cache, HTTP/1.1 without
// redirects, and the connection time limits.
void SetBasics(Easy& e, const TransportSettings& s, const Request& req, CURLSH* share) {
  CURL* h = e.h();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(s.idle_conn_timeout).count()));
  curl_easy_setopt(
      h, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout + s.tls_handshake_timeout).count()));
}

// SetRoute: only the proxy chosen here; curl must not read the environment.
void SetRoute(Easy& e, const std::optional<URL>& proxy, const Exchange& x) {
  CURL* h = e.h();
  if (proxy) {
    const std::string scheme = proxy->scheme == "socks5" ? "socks5h" : proxy->scheme;
    e.proxy_text = scheme + "://" + x.target;
    if (proxy->user) {
      e.proxy_user = proxy->user->username;
      e.proxy_pass = proxy->user->password.value_or("");
    }
  }
  curl_easy_setopt(h, CURLOPT_PROXY, e.proxy_text.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxy && proxy->user) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, e.proxy_user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, e.proxy_pass.c_str());
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// SetConnections: opened by our dialer and handed over. Curl does no name
// resolution of its own (a SOCKS proxy may be the only one that can), so the
// dialled name is pinned to a placeholder address curl never uses.
void SetConnections(Easy& e, Exchange& x) {
  CURL* h = e.h();
  auto split = SplitHostPort(x.target);
  if (split && ParseIPLiteral(split->first).empty()) {
    Append(e.resolve, split->first + ":" + split->second + ":127.0.0.1");
    curl_easy_setopt(h, CURLOPT_RESOLVE, e.resolve.get());
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &SockOpt);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
}

// SetTls: peer verification (of the server and of an HTTPS proxy alike)
// against the settings' roots, or else the host's store.
void SetTls(Easy& e, const TransportSettings& s) {
  CURL* h = e.h();
  const long verify = s.skip_verify ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.skip_verify ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.skip_verify ? 0L : 2L);
  const std::string& roots = s.root_cas_source ? s.root_cas_source() : s.root_cas;
  e.roots = curl_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  if (roots.empty()) {
    if (!s.host_ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, s.host_ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, s.host_ca_file.c_str());
    }
    if (!s.host_ca_dir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, s.host_ca_dir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, s.host_ca_dir.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &e.roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &e.roots);
  }
}

// SetRequest: the request line, the headers and the body. Curl's own Accept,
// Content-Type and Expect headers are suppressed unless the request has them.
void SetRequest(Easy& e, const Request& req) {
  CURL* h = e.h();
  const bool bodyless = req.body.empty() && (req.method == "GET" || req.method == "HEAD");
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (bodyless) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET" && !bodyless) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  }
  bool has_accept = false, has_type = false;
  for (const auto& [k, v] : req.headers) {
    has_accept = has_accept || EqualFold(k, "Accept");
    has_type = has_type || EqualFold(k, "Content-Type");
    Append(e.headers, v.empty() ? k + ";" : k + ": " + v);
  }
  if (!has_accept) Append(e.headers, "Accept:");
  if (!has_type) Append(e.headers, "Content-Type:");
  Append(e.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers.get());
}

// SetCallbacks: the response goes into the exchange, and the progress
// callback watches the time limits and the cancel signal.
void SetCallbacks(Easy& e, Exchange& x) {
  CURL* h = e.h();
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  e.watch = Watch{&x, h};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &e.watch);
}

// FailureOf is the error of a failed transfer: why it was stopped, what the
// dial said, or else curl's own text.
Error FailureOf(CURLcode rc, const Exchange& x, const Easy& e, bool proxied) {
  if (x.cancel_at != MonoTime{}) {
    log::Warnf("Request with uri %q successfully cancelled after %v", x.uri, x.s->clock->Mono() - x.cancel_at);
  }
  if (x.abort_reason) return Error(*x.abort_reason);
  if (x.dial_error) {
    return proxied ? Error("proxyconnect tcp: " + x.dial_error->message()) : *x.dial_error;
  }
  std::string msg = curl_easy_strerror(rc);
  if (e.errbuf[0] != '\0') msg += ": " + std::string(e.errbuf);
  return Error(std::move(msg));
}

// FinishResponse fills in the status code, the reason phrase and the
// content length of a completed transfer.
Response FinishResponse(Exchange& x, CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  x.resp.status_code = static_cast<int>(code);
  // A status line without a reason phrase gets the standard one, so that
  // texts made of the status read the same whatever the server wrote.
  std::string& st = x.resp.status;
  st.erase(0, st.find_first_not_of(' '));
  while (!st.empty() && st.back() == ' ') st.pop_back();
  if (st.empty() || st == std::to_string(code)) {
    st = std::to_string(code);
    if (std::string_view reason = StatusText(code); !reason.empty()) st += " " + std::string(reason);
  }
  x.resp.content_length = ContentLength(x.resp);
  return std::move(x.resp);
}

}  // namespace

Result<Response> LogTransport::RoundTrip(const Request& req) {
  const TransportSettings& s = impl_->s;
  if (Status st = CurlNewEnough(); !st) return st.error();
  auto url = CheckRequestURL(req.url);
  if (!url) return url.error();
  auto proxy = ChooseProxy(s, *url);
  if (!proxy) return proxy.error();

  Exchange x;
  x.s = &s;
  x.req = &req;
  x.cancel = req.cancel ? req.cancel : &x.own_cancel;
  x.uri = RequestURI(*url);
  x.target = DialTarget(*proxy ? **proxy : *url);
  x.tls = url->scheme == "https";
  x.start = s.clock->Mono();

  Easy e;
  if (!e.handle) return Error("curl_easy_init failed");
  SetBasics(e, s, req, impl_->share);
  SetRoute(e, *proxy, x);
  SetConnections(e, x);
  SetTls(e, s);
  SetRequest(e, req);
  SetCallbacks(e, x);

  const CURLcode rc = curl_easy_perform(e.h());
  if (rc != CURLE_OK) return FailureOf(rc, x, e, proxy->has_value());
  return FinishResponse(x, e.h());
}

namespace {

std::mutex transport_mu;
std::shared_ptr<Transport>& TransportSlot() {
  static std::shared_ptr<Transport> t = [] {
    TransportSettings s;
    HostStoreFromEnv(s);
    return std::make_shared<LogTransport>(std::move(s));
  }();
  return t;
}

}  // namespace

void HostStoreFromEnv(TransportSettings& s, const config::EnvLookup& env) {
  s.host_ca_file = env("SSL_CERT_FILE").value_or("");
  s.host_ca_dir = env("SSL_CERT_DIR").value_or("");
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard<std::mutex> g(transport_mu);
  return TransportSlot();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> g(transport_mu);
  TransportSlot() = std::move(t);
}

}  // namespace qb::xnet
