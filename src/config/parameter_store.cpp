#include "config/parameter_store.h"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "config/text.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace qb::config {

namespace {

using runtime::Lower;

using qb::runtime::Error;
using qb::runtime::Format;
using qb::runtime::Result;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr long kProbeConnectTimeoutMs = 1000;
constexpr long kProbeTotalTimeoutMs = 5000;
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTotalTimeoutMs = 60000;
constexpr size_t kMaxReplyBytes = 16 << 20;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string NonEmpty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// ---- Shared config and credentials files ----

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// ReadIni reads an INI-style file of the SDK. A missing or unreadable file
// gives no sections; a line that is neither a section, a key = value, a
// comment nor an indented continuation is an error.
Result<IniSections> ReadIni(const std::string& path) {
  IniSections out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  std::string section;
  bool in_section = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      if (t.back() != ']') return Error(Format("malformed section in %s", path));
      section = Trim(std::string_view(t).substr(1, t.size() - 2));
      in_section = true;
      out[section];
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a nested property
    size_t eq = t.find('=');
    if (!in_section || eq == std::string::npos || eq == 0) return Error(Format("malformed line in %s", path));
    out[section][Lower(Trim(std::string_view(t).substr(0, eq)))] = Trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::string HomeDir(const EnvLookup& env) {
  std::string home = NonEmpty(env, "HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string Profile(const EnvLookup& env) {
  std::string p = NonEmpty(env, "AWS_PROFILE");
  return p.empty() ? "default" : p;
}

std::string SharedFile(const EnvLookup& env, const char* var, const char* name) {
  std::string path = NonEmpty(env, var);
  if (!path.empty()) return path;
  std::string home = HomeDir(env);
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

// ResolveRegion follows the SDK: AWS_REGION, AWS_DEFAULT_REGION, then the
// profile's "region" in the shared config file. Empty when none is found or
// the file is malformed.
std::string ResolveRegion(const EnvLookup& env) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = NonEmpty(env, var);
    if (!r.empty()) return r;
  }
  std::string path = SharedFile(env, "AWS_CONFIG_FILE", "config");
  if (path.empty()) return "";
  auto ini = ReadIni(path);
  if (!ini.ok()) return "";
  std::string profile = Profile(env);
  for (const std::string& name : {"profile " + profile, profile == "default" ? profile : std::string()}) {
    if (name.empty()) continue;
    auto it = ini->find(name);
    if (it == ini->end()) continue;
    auto r = it->second.find("region");
    if (r != it->second.end() && !r->second.empty()) return r->second;
  }
  return "";
}

// ---- HTTP through libcurl ----

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  long connect_timeout_ms = kConnectTimeoutMs;
  long total_timeout_ms = kTotalTimeoutMs;
  std::string sigv4;  // "aws:amz:<region>:<service>", with the keys below
  std::string access_key;
  std::string secret_key;
};

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  // No exception may leave a libcurl callback.
  try {
    auto* out = static_cast<std::string*>(user);
    size_t len = size * n;
    if (out->size() + len > kMaxReplyBytes) return 0;
    out->append(data, len);
    return len;
  } catch (...) {
    return 0;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<HttpReply> Perform(const HttpRequest& req) {
  CurlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Error("curl_easy_init failed");
  CURL* c = h.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error("out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only the agent's own proxy rules apply, and this client takes none.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!req.sigv4.empty()) {
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, req.sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, req.access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.secret_key.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// ---- Credentials ----

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};

// ParseCredentialsJson reads the reply of the container and instance
// endpoints.
std::optional<Credentials> ParseCredentialsJson(const std::string& body) {
  Json j = Json::parse(ScrubUTF8(body), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// The container endpoint may be given in full only over TLS, on loopback or
// at the container agent's link-local addresses, so that its token is never
// sent elsewhere in clear.
bool AllowedContainerURI(const std::string& uri) {
  if (uri.starts_with("https://")) return true;
  if (!uri.starts_with("http://")) return false;
  std::string_view rest = std::string_view(uri).substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return IsLoopbackHost(host) || host == "169.254.170.2" || host == "169.254.170.23";
}

std::optional<Credentials> FromEnvironment(const EnvLookup& env) {
  Credentials c{NonEmpty(env, "AWS_ACCESS_KEY_ID"), NonEmpty(env, "AWS_SECRET_ACCESS_KEY"),
                NonEmpty(env, "AWS_SESSION_TOKEN")};
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> FromSharedFile(const EnvLookup& env) {
  std::string path = SharedFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (path.empty()) return std::nullopt;
  auto ini = ReadIni(path);
  if (!ini.ok()) return std::nullopt;
  auto it = ini->find(Profile(env));
  if (it == ini->end()) return std::nullopt;
  auto get = [&](const char* key) {
    auto v = it->second.find(key);
    return v == it->second.end() ? std::string() : v->second;
  };
  Credentials c{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token")};
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

std::optional<Credentials> FromContainer(const EnvLookup& env) {
  std::string uri;
  if (std::string rel = NonEmpty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    uri = "http://169.254.170.2" + rel;
  } else {
    uri = NonEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (uri.empty() || !AllowedContainerURI(uri)) return std::nullopt;
  }
  HttpRequest req;
  req.url = uri;
  req.connect_timeout_ms = kProbeConnectTimeoutMs;
  req.total_timeout_ms = kProbeTotalTimeoutMs;
  if (std::string token = NonEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN"); !token.empty()) {
    req.headers.push_back("Authorization: " + token);
  }
  auto reply = Perform(req);
  if (!reply.ok() || reply->status != 200) return std::nullopt;
  return ParseCredentialsJson(reply->body);
}

std::optional<Credentials> FromInstanceMetadata(const EnvLookup& env) {
  if (Lower(NonEmpty(env, "AWS_EC2_METADATA_DISABLED")) == "true") return std::nullopt;
  std::string base = NonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto probe = [&](std::string method, const std::string& path, std::vector<std::string> headers) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.headers = std::move(headers);
    req.connect_timeout_ms = kProbeConnectTimeoutMs;
    req.total_timeout_ms = kProbeTotalTimeoutMs;
    return Perform(req);
  };
  auto token = probe("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 21600"});
  if (!token.ok() || token->status != 200 || token->body.empty()) return std::nullopt;
  std::string auth = "X-aws-ec2-metadata-token: " + Trim(token->body);
  const std::string kCreds = "/latest/meta-data/iam/security-credentials/";
  auto roles = probe("GET", kCreds, {auth});
  if (!roles.ok() || roles->status != 200) return std::nullopt;
  std::string role = Trim(std::string_view(roles->body).substr(0, roles->body.find('\n')));
  if (role.empty()) return std::nullopt;
  auto creds = probe("GET", kCreds + role, {auth});
  if (!creds.ok() || creds->status != 200) return std::nullopt;
  return ParseCredentialsJson(creds->body);
}

// ---- The client ----

class SsmClient final : public ParameterStore {
 public:
  SsmClient(EnvLookup env, std::string region, std::string endpoint)
      : env_(std::move(env)), region_(std::move(region)), endpoint_(std::move(endpoint)) {}

  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& next_token) override {
    auto fail = [](const std::string& why) { return Error("operation error SSM: GetParametersByPath, " + why); };
    if (!creds_) {
      creds_ = FromEnvironment(env_);
      if (!creds_) creds_ = FromSharedFile(env_);
      if (!creds_) creds_ = FromContainer(env_);
      if (!creds_) creds_ = FromInstanceMetadata(env_);
      if (!creds_) return fail("failed to retrieve credentials: no credential source found");
    }
    OrderedJson body;
    body["Path"] = path;
    body["WithDecryption"] = true;
    if (!next_token.empty()) body["NextToken"] = next_token;

    HttpRequest req;
    req.method = "POST";
    req.url = endpoint_;
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers = {"Content-Type: application/x-amz-json-1.1", "X-Amz-Target: AmazonSSM.GetParametersByPath",
                   "Accept:", "Expect:"};
    if (!creds_->session_token.empty()) req.headers.push_back("X-Amz-Security-Token: " + creds_->session_token);
    req.sigv4 = "aws:amz:" + region_ + ":ssm";
    req.access_key = creds_->access_key;
    req.secret_key = creds_->secret_key;
    auto reply = Perform(req);
    if (!reply.ok()) return fail(reply.error().message());

    auto page = DecodeParametersReply(reply->status, reply->body);
    if (!page.ok()) return fail(page.error().message());
    return page;
  }

 private:
  EnvLookup env_;
  std::string region_;
  std::string endpoint_;
  std::optional<Credentials> creds_;
};

}  // namespace

Result<ParameterPage> DecodeParametersReply(long status, std::string_view body) {
  Json j = Json::parse(ScrubUTF8(body), nullptr, false);
  if (status != 200) {
    std::string type, message;
    if (j.is_object()) {
      if (auto it = j.find("__type"); it != j.end() && it->is_string()) type = it->get<std::string>();
      for (const char* key : {"message", "Message"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) message = it->get<std::string>();
      }
    }
    if (size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    std::string why = Format("StatusCode: %d", status);
    if (!type.empty()) why += ", " + type;
    if (!message.empty()) why += ": " + message;
    return Error(why);
  }
  if (!j.is_object()) return Error("malformed reply");
  ParameterPage page;
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const Json& p : *it) {
      if (!p.is_object()) continue;
      auto name = p.find("Name");
      auto value = p.find("Value");
      if (name == p.end() || !name->is_string()) continue;
      page.Parameters.push_back(
          {name->get<std::string>(), value != p.end() && value->is_string() ? value->get<std::string>() : ""});
    }
  }
  if (auto it = j.find("NextToken"); it != j.end() && it->is_string()) page.NextToken = it->get<std::string>();
  return page;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::unique_ptr<ParameterStore> NewSsmClient(EnvLookup env) {
  std::string region = ResolveRegion(env);
  if (region.empty()) return nullptr;
  std::string endpoint = NonEmpty(env, "AWS_ENDPOINT_URL_SSM");
  if (endpoint.empty()) endpoint = NonEmpty(env, "AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = "https://ssm." + region + ".amazonaws.com";
  if (endpoint.back() != '/') endpoint += '/';
  return std::make_unique<SsmClient>(std::move(env), std::move(region), std::move(endpoint));
}

}  // namespace qb::config
