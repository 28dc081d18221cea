#include "api-client/client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <sstream>

#include "config/parameter_store.h"
#include "config/text.h"
#include "log/log.h"

namespace qb::api_client {

using qb::runtime::Error;
using qb::runtime::Format;
using qb::runtime::Result;
using qb::runtime::Status;

namespace {

std::mutex base_url_mu;
std::string& BaseURL() {
  static std::string url(kDefaultApiBaseURL);
  return url;
}

// The registry of clients; never shrinks, like the clients themselves.
std::mutex registry_mu;
std::vector<std::shared_ptr<Client>>& Registry() {
  static auto* clients = new std::vector<std::shared_ptr<Client>>();
  return *clients;
}

class WarnLogger final : public Logger {
 public:
  void Warnf(std::string_view fmt, std::initializer_list<runtime::Arg> args) override {
    if (qb::log::CurrentLevel() >= qb::log::kWarn) qb::log::Warnf("%s", runtime::FormatArgs(fmt, args));
  }
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// QueryEscape writes `s` for a URL query: unreserved bytes stay, a space
// becomes '+', every other byte %XX.
void QueryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Gzip compresses `in` into a gzip member at `level`.
Result<std::string> Gzip(std::string_view in, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  size_t in_off = 0;
  size_t out_off = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && in_off < in.size()) {
      size_t chunk = std::min<size_t>(in.size() - in_off, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_off));
      zs.avail_in = static_cast<uInt>(chunk);
      in_off += chunk;
    }
    if (out_off == out.size()) out.resize(out.size() * 2 + 64);
    size_t room = std::min<size_t>(out.size() - out_off, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_off);
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, in_off == in.size() ? Z_FINISH : Z_NO_FLUSH);
    out_off += room - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return Error("gzip: compression failed");
    }
  }
  deflateEnd(&zs);
  out.resize(out_off);
  return out;
}

// A field value may hold any byte but the control bytes other than tab; a
// line break in one would start a header of its own.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool ValidHeaderName(std::string_view n) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || kTokenPunct.find(c) != std::string_view::npos;
  });
}

// The reply as libcurl delivers it.
struct Exchange {
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// No exception may leave a libcurl callback: a failure stops the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  try {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim reply's headers are not this reply's.
      ex->headers.clear();
      size_t sp = line.find(' ');
      ex->status_text = sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      ex->headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    }
    return len;
  } catch (...) {
    return 0;
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  try {
    static_cast<Exchange*>(user)->body.append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

// useInstalledTransport gives a handle the route and TLS settings of the
// process-wide HTTP transport. Until network set-up installs one, requests
// go direct with libcurl's own verification against the host's roots.
void useInstalledTransport(CURL* h) {
  // Only the agent's own proxy rules apply, never libcurl's reading of the
  // environment: empty means direct.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// DeclaredLength is the reply's body length as its headers declare it, or -1
// when they do not (no or bad Content-Length, chunked, or a coding that
// libcurl took off).
int64_t DeclaredLength(const ApiResponse& r) {
  if (r.StatusCode == 204 || r.StatusCode == 304) return 0;
  std::string coding = r.HeaderValue("Content-Encoding");
  if (!coding.empty() && !EqualFold(coding, "identity")) return -1;
  if (!r.HeaderValue("Transfer-Encoding").empty()) return -1;
  std::string cl = r.HeaderValue("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc() || end != cl.data() + cl.size() || n < 0) return -1;
  return n;
}

bool IsRedirect(const ApiResponse& r) {
  switch (r.StatusCode) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.HeaderValue("Location").empty();
    default:
      return false;
  }
}

// Decode reads the first JSON value of `body` into the target. An empty body
// is the end of input, an error only when a positive length was declared.
Status Decode(const std::string& body, int64_t declared, const DecodeTarget& target) {
  if (std::all_of(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    if (declared > 0) return Error::Eof();
    return {};
  }
  nlohmann::json value;
  try {
    std::istringstream in(qb::config::ScrubUTF8(body));
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Error(Format("decoding the reply: %s", e.what()));
  }
  return target(value);
}

// PayloadExcerpt is the first 50 bytes with every unprintable byte as '.'.
std::string PayloadExcerpt(std::string_view body) {
  std::string cut(body.substr(0, 50));
  for (char& c : cut) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return cut;
}

// EndpointGroup is the path's first segment, "_" when it has none.
std::string EndpointGroup(std::string_view path) {
  if (path.size() > 1 && path.front() == '/') {
    std::string_view rest = path.substr(1);
    std::string_view group = rest.substr(0, rest.find('/'));
    if (!group.empty()) return std::string(group);
  }
  return "_";
}

std::string RequestError(std::string_view method, const std::string& url, std::string_view what) {
  return qb::config::RedactURLPasswords(Format("%s %q: %s", method, url, what));
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

void SetApiBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(base_url_mu);
  BaseURL() = std::move(url);
}

std::string ApiBaseURL() {
  std::lock_guard<std::mutex> lock(base_url_mu);
  return BaseURL();
}

Logger& WarnLog() {
  static WarnLogger logger;
  return logger;
}

std::string ApiResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string buildQueryString(const QueryParams& query) {
  if (query.empty()) return "";
  std::string out = "?";
  for (const auto& [k, v] : query) {
    if (out.size() > 1) out += '&';
    QueryEscape(k, out);
    out += '=';
    QueryEscape(v, out);
  }
  return out;
}

DecodeTarget TextMapTarget(std::map<std::string, std::string>* out) {
  return [out](const nlohmann::json& value) -> Status {
    if (value.is_null()) return {};
    if (!value.is_object()) return Error(Format("json: cannot decode %s into a map of texts", value.type_name()));
    Status result;
    for (const auto& [k, v] : value.items()) {
      if (!v.is_string()) {
        if (result.ok()) result = Error(Format("json: cannot decode %s into the text value of %q", v.type_name(), k));
        continue;
      }
      (*out)[k] = v.get<std::string>();
    }
    return result;
  };
}

// Idle libcurl handles, reused so that their connections are kept alive.
struct Client::Handles {
  std::mutex mu;
  std::vector<std::unique_ptr<CURL, CurlDeleter>> idle;

  std::unique_ptr<CURL, CurlDeleter> Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<CURL, CurlDeleter> h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    qb::config::CurlGlobalInit();
    return std::unique_ptr<CURL, CurlDeleter>(curl_easy_init());
  }

  void Give(std::unique_ptr<CURL, CurlDeleter> h) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(std::move(h));
  }
};

Client::Client(Passkey, std::string token) : handles_(std::make_unique<Handles>()) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string(kUserAgent)},
  };
}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(Client::Passkey{}, std::move(token));
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry().push_back(c);
  return c;
}

void Client::count(std::string_view path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  ++request_count_;
  if (bytes > 0) bytes_sent_[EndpointGroup(path)] += bytes;
}

Stats Client::GetStats() {
  std::lock_guard<std::mutex> lock(stats_mu_);
  Stats s;
  s.Requests = request_count_;
  s.BytesPerGroup = bytes_sent_;
  for (const auto& [group, n] : bytes_sent_) s.Bytes += n;
  return s;
}

Stats GetStats() {
  std::lock_guard<std::mutex> lock(registry_mu);
  Stats sum;
  for (const std::shared_ptr<Client>& c : Registry()) {
    Stats s = c->GetStats();
    sum.Requests += s.Requests;
    sum.Bytes += s.Bytes;
    for (const auto& [group, n] : s.BytesPerGroup) sum.BytesPerGroup[group] += n;
  }
  return sum;
}

Reply Client::makeRequest(std::string_view method, std::string_view path, const QueryParams& query, const Json& body,
                          const DecodeTarget* target) {
  Reply out;
  if (read_only_.load(std::memory_order_relaxed) && method != "GET" && method != "HEAD") {
    out.Response = ApiResponse{200, "200 OK", {}};
    return out;
  }

  Result<std::string> packed = Gzip(body.dump(-1, ' ', false, Json::error_handler_t::replace), Z_DEFAULT_COMPRESSION);
  if (!packed) {
    out.Err = packed.error();
    return out;
  }
  const uint64_t sent = packed->size();

  const std::string url = Format("%s/%s%s%s", ApiBaseURL(), apiVersion, path, buildQueryString(query));
  {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return Reply{std::nullopt, Error("out of memory")};
    if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
      out.Err = Error(qb::config::RedactURLPasswords(Format("parse %q: %s", url, curl_url_strerror(uc))));
      return out;
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(next);
  };
  std::optional<std::string> bad_header;
  auto add_header = [&](const std::string& name, const std::string& value) {
    if (!ValidHeaderName(name)) {
      bad_header = Format("invalid header field name %q", name);
    } else if (!ValidHeaderValue(value)) {
      bad_header = Format("invalid header field value for %q", name);
    } else {
      // "Name;" sends an empty value; "Name:" alone would remove the header.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
  };
  for (const auto& [name, value] : Headers) add_header(name, value);
  add_header("Content-Type", "application/json");
  add_header("Content-Encoding", "gzip");
  // libcurl would otherwise hold a large body back waiting for a 100-continue.
  append("Expect:");

  Exchange ex;
  CURLcode rc = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long code = 0;
  if (!bad_header) {
    std::unique_ptr<CURL, CurlDeleter> h = handles_->Take();
    if (!h) return Reply{std::nullopt, Error("curl_easy_init failed")};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_.load()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, packed->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(packed->size()));
    }
    useInstalledTransport(c);
    rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    handles_->Give(std::move(h));
  }
  count(path, sent);

  if (bad_header) {
    out.Err = Error(RequestError(method, url, *bad_header));
    return out;
  }
  if (code > 0) out.Response = ApiResponse{static_cast<int>(code), ex.status_text, std::move(ex.headers)};
  if (rc != CURLE_OK) {
    out.Err = Error(RequestError(method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    return out;
  }
  if (!out.Response) {
    out.Err = Error(RequestError(method, url, "HTTP nil response"));
    return out;
  }
  const ApiResponse& resp = *out.Response;
  if (IsRedirect(resp)) {
    out.Err = Error(RequestError(method, url, kRedirectRefused));
    return out;
  }
  if (resp.StatusCode > 299) out.Err = Error(Format("HTTP Status Code: %s [sending %d bytes]", resp.Status, sent));

  bool decoded = false;
  const int64_t declared = DeclaredLength(resp);
  if (target && declared != 0 && method != "HEAD") {
    decoded = true;
    Status s = Decode(ex.body, declared, *target);
    if (!s && out.Err.ok()) out.Err = s;
  }
  if (out.Err.ok() && !decoded && Log && !ex.body.empty()) {
    Log->Warnf("%s %s unexpected payload[%d] %q", {method, path, ex.body.size(), PayloadExcerpt(ex.body)});
  }
  return out;
}

}  // namespace qb::api_client
