#include "api-client/client.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

#include "config/config.h"
#include "config/text.h"
#include "log/log.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace qb::api_client {

using qb::runtime::Error;
using qb::runtime::Format;
using qb::runtime::Result;
using qb::runtime::Status;

static_assert(kMaxReplyBody == config::Config::kMaxFileSize,
              "a configuration fetched from the API holds what a configuration file may");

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

// QueryEscape writes `s` for a URL query: unreserved bytes stay, a space
// becomes '+', every other byte %XX.
void QueryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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

bool IsRedirect(const xnet::Response& r) {
  switch (r.status_code) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return !r.Header("Location").value_or("").empty();
    default:
      return false;
  }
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

// FillHeaders adds the client's headers, then the body's type and coding;
// a name or value that would corrupt the request refuses it.
Status FillHeaders(const std::map<std::string, std::string>& fixed, xnet::Headers& out) {
  auto add = [&out](const std::string& name, const std::string& value) -> Status {
    if (!ValidHeaderName(name)) return Error(Format("invalid header field name %q", name));
    if (!ValidHeaderValue(value)) return Error(Format("invalid header field value for %q", name));
    out.emplace_back(name, value);
    return {};
  };
  for (const auto& [name, value] : fixed) {
    if (Status s = add(name, value); !s) return s;
  }
  if (Status s = add("Content-Type", "application/json"); !s) return s;
  return add("Content-Encoding", "gzip");
}

std::string RequestError(std::string_view method, const std::string& url, std::string_view what) {
  return qb::config::RedactURLPasswords(Format("%s %q: %s", method, url, what));
}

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

Status DecodeReply(std::string_view body, int64_t declared, const DecodeTarget& target) {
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

Client::Client(Passkey, const std::string& token) {
  Headers = {
      {"Accept", "application/json"},       {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token}, {"User-Agent", std::string(kUserAgent)},
  };
}

std::shared_ptr<Client> NewClient(const std::string& token) {
  auto c = std::make_shared<Client>(Client::Passkey{}, token);
  std::lock_guard<std::mutex> lock(registry_mu);
  Registry().push_back(c);
  return c;
}

void Client::countRequest(std::string_view path, uint64_t bytes) {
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
  if (auto u = xnet::CheckRequestURL(url); !u) {
    out.Err = u.error();
    return out;
  }

  xnet::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::move(*packed);
  req.timeout = runtime::Duration(timeout_ns_.load(std::memory_order_relaxed));
  req.max_body = kMaxReplyBody;
  // A request refused here is never sent, so it is not counted either.
  if (Status headers = FillHeaders(Headers, req.headers); !headers) {
    out.Err = headers;
    return out;
  }
  Result<xnet::Response> got = xnet::DefaultTransport()->RoundTrip(req);
  countRequest(path, sent);
  if (!got) {
    out.Err = Error(RequestError(method, url, got.error().message()));
    return out;
  }
  const xnet::Response& resp = *got;
  out.Response = ApiResponse{resp.status_code, resp.status, resp.headers};
  if (IsRedirect(resp)) {
    out.Err = Error(RequestError(method, url, kRedirectRefused));
    return out;
  }
  if (resp.status_code > 299) out.Err = Error(Format("HTTP Status Code: %s [sending %d bytes]", resp.status, sent));

  bool decoded = false;
  if (target && resp.content_length != 0 && method != "HEAD") {
    decoded = true;
    Status s = DecodeReply(resp.body, resp.content_length, *target);
    if (!s && out.Err.ok()) out.Err = s;
  }
  if (out.Err.ok() && !decoded && Log && !resp.body.empty()) {
    Log->Warnf("%s %s unexpected payload[%d] %q", {method, path, resp.body.size(), PayloadExcerpt(resp.body)});
  }
  return out;
}

}  // namespace qb::api_client
