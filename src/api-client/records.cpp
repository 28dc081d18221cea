#include "api-client/records.h"

namespace qb::api_client {

Json ToJson(const AgentTaskStatus& s) {
  return Json{{"name", s.Name}, {"status", s.Status}, {"event", s.Event}, {"ts", s.Ts}};
}

Json ToJson(const AgentStatus& s) {
  Json tasks = Json::array();
  for (const AgentTaskStatus& t : s.Tasks) tasks.push_back(ToJson(t));
  return Json{{"pid", s.Pid}, {"version", s.Version}, {"started", s.Started},
              {"sha", s.Sha}, {"ts", s.Ts},           {"tasks", std::move(tasks)}};
}

Json ToJson(const AgentFeature& f) {
  Json j{{"name", f.Name},
         {"description", f.Description},
         {"state", f.State},
         {"severity", f.Severity},
         {"extra", f.StateExtra}};
  if (!f.Attributes.empty()) j["attributes"] = f.Attributes;
  j["ts"] = f.Ts;
  return j;
}

Json ToJson(const ConfigData& c) {
  Json elems = Json::object();
  for (const auto& [name, e] : c.Elems) {
    Json j{{"value", e.Value}};
    if (!e.Source.empty()) j["source"] = e.Source;
    if (e.Sensitive) j["sensitive"] = true;
    elems[name] = std::move(j);
  }
  return Json{{"Elems", std::move(elems)}};
}

Json ToJson(const Event& e) {
  Json j{{"start", e.Start}, {"uuid", e.UUID}, {"host", e.Host}, {"type", e.Type}};
  if (!e.Category.empty()) j["category"] = e.Category;
  j["group"] = e.Group;
  j["metric"] = e.Metric;
  j["duration"] = e.Duration;
  j["level"] = e.Level;
  j["score"] = e.Score;
  j["digest"] = std::to_string(e.Digest);
  j["message"] = e.Message;
  j["meta"] = e.Meta;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (e.Alert != 0) j["alert"] = e.Alert;
  if (e.Internal) j["internal"] = true;
  if (e.Resolved) j["resolved"] = true;
  return j;
}

Json ToJson(const Query& q) {
  return Json{{"id", std::to_string(q.Id)}, {"created", q.Created}, {"type", q.Type}, {"digest", q.Digest}};
}

}  // namespace qb::api_client
