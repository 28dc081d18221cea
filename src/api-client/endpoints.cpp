#include "api-client/client.h"

#include <openssl/evp.h>

#include <algorithm>

#include "config/text.h"

namespace qb::api_client {

using qb::runtime::Format;

namespace {

const QueryParams kNoQuery;

std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return Format("/hosts/%d/agents/%s%s", host, agent, rest);
}

// Base64 is the standard alphabet with "=" padding, as a JSON byte string
// carries it.
std::string Base64(std::string_view data) {
  constexpr size_t kChunk = 3 * 16384;  // whole groups of three bytes
  // EVP_EncodeBlock ends each piece with a NUL, which the next overwrites.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  size_t pos = 0;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    size_t n = std::min(kChunk, data.size() - off);
    pos += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + pos),
                                               reinterpret_cast<const unsigned char*>(data.data() + off),
                                               static_cast<int>(n)));
  }
  out.resize(pos);
  return out;
}

}  // namespace

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return client_.makeRequest("POST", AgentPath(host, agent, "/checkin"), kNoQuery, ToJson(status));
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features) {
  Json list = Json::array();
  for (const AgentFeature& f : features) list.push_back(ToJson(f));
  return client_.makeRequest("POST", AgentPath(host, agent, "/features"), kNoQuery, list);
}

ConfigReply AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ConfigReply out;
  DecodeTarget target = TextMapTarget(&out.Config);
  static_cast<Reply&>(out) =
      client_.makeRequest("GET", AgentPath(host, agent, "/config"), kNoQuery, Json::object(), &target);
  return out;
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& config) {
  ConfigData masked;
  for (const auto& [name, e] : config.Elems) {
    ConfigElem copy = e;
    if (!copy.Value.empty() && (name.starts_with("secret-") || copy.Sensitive)) {
      copy.Value = "secret";
    } else {
      // A proxy or API URL may carry a password in its user info.
      copy.Value = config::RedactURLOption(copy.Value);
    }
    masked.Elems.emplace(name, std::move(copy));
  }
  std::map<std::string, std::string> reply;
  DecodeTarget target = TextMapTarget(&reply);
  return client_.makeRequest("PUT", AgentPath(host, agent, "/config/current?version=1"), kNoQuery, ToJson(masked),
                             &target);
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view kind, std::string_view data) {
  return client_.makeRequest("POST", AgentPath(host, agent, Format("/profiles/%s", kind)), kNoQuery,
                             Json(Base64(data)));
}

Reply EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  return client_.makeRequest("POST", "/events", kNoQuery, ToJson(event));
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  Json list = Json::array();
  for (const Query& q : queries) list.push_back(ToJson(q));
  return client_.makeRequest("PUT", "/queries", kNoQuery, list);
}

}  // namespace qb::api_client
