#pragma once
// The records that travel to and from the web API, with their JSON forms, and
// the query sample that goes to the local metrics agent.
//
// JSON forms are compact objects whose keys come in field order; maps are
// written with their keys in ascending order; 64-bit ids marked "as a string"
// are JSON strings of their decimal digits, so that readers whose numbers are
// doubles keep every digit.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ts/ts.h"
#include "runtime/chan.h"

namespace qb::api_client {

using Json = nlohmann::ordered_json;

// AgentTaskStatus is one task's last check-in status.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;  // "Started", "OK", "Warn", "Error", "Unfinished", "Timeout", "Exited", "ExitedOK", "ExitedWarn"
  std::string Event;   // the text given with that status
  qb::core::ts::Ts Ts = 0;  // when that status was recorded
};

// AgentStatus is the check-in body: the agent and the last status of every task.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  qb::core::ts::Ts Started = 0;
  std::string Sha;          // the build revision
  qb::core::ts::Ts Ts = 0;  // when this check-in was sent
  std::vector<AgentTaskStatus> Tasks;
};

// AgentFeature is one published feature state.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;  // "info", "warn", "error", or "?" for none
  std::string StateExtra;
  std::map<std::string, std::string> Attributes;  // left out when empty
  qb::core::ts::Ts Ts = 0;                        // when the state was last reported
};

// ConfigElem is one option in the configuration report.
struct ConfigElem {
  std::string Value;
  std::string Source;      // left out when empty
  bool Sensitive = false;  // left out when false
};

// ConfigData is the configuration report: every option by name.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

// Event is one entry of the service's event stream.
struct Event {
  qb::core::ts::Ts Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // left out when empty
  std::string Group;     // "system" unless the sender sets another
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // as a string
  std::string Message;
  std::string Meta;
  std::string Action;     // left out when empty
  uint32_t Alert = 0;     // left out when 0
  bool Internal = false;  // left out when false
  bool Resolved = false;  // left out when false
};

// Query is one uploaded query digest.
struct Query {
  uint64_t Id = 0;  // the query id, as a string
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;  // the normalised text; empty when obfuscation hides it
};

// RuleResult and ExplainError belong to QuerySample and are not filled by
// this agent.
struct RuleResult {
  std::string Id;
  std::string Message;
};
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

// QuerySample is one sampled query execution as the local metrics agent
// receives it over its pipe; the record stream knows each field by its name.
// NOLINTNEXTLINE(bugprone-exception-escape): only the JSON teardown in the destructor can throw (out of memory)
struct QuerySample {
  uint64_t Query = 0;  // the query id
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  qb::core::ts::Ts Ts = 0;  // when the query ran
  double Latency = 0;       // seconds
  std::string Text;         // bytes
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  nlohmann::json Plan;  // not set
  std::vector<RuleResult> FailedRules;
  std::optional<qb::api_client::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, std::string> Internal;  // values are bytes
  std::string TextEmptyReason;
};

// SampleQueue carries finished samples from the samples loop to the link to
// the local metrics agent; a sample is never changed once queued.
using SampleQueue = qb::runtime::Chan<std::shared_ptr<const QuerySample>>;

// The JSON forms sent to the web API.
Json ToJson(const AgentTaskStatus& s);
Json ToJson(const AgentStatus& s);
Json ToJson(const AgentFeature& f);
Json ToJson(const ConfigData& c);
Json ToJson(const Event& e);
Json ToJson(const Query& q);

}  // namespace qb::api_client
