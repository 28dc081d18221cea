#include "features/features.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::features {

using api_client::AgentFeature;
using core::ts::Ts;

namespace {

constexpr std::string_view kStateNames[] = {
    "?",  "Uninitialized", "Unsupported",      "Disabled", "Initializing", "Cancelled",
    "Ok", "SetupRequired", "TemporaryFailure", "Failed"};
constexpr std::string_view kSeverityNames[] = {"?", "info", "warn", "error"};

// featureState is a state with its severity and text.
struct featureState {
  ServiceState state;
  ServiceStateSeverity stateSeverity;
  std::string stateExtra;
};

bool ValidState(ServiceState s, uint8_t lowest) { return s >= lowest && s <= kFailed; }
bool ValidSeverity(ServiceStateSeverity s) { return s <= kError; }

}  // namespace

std::string ServiceState::String() const {
  return std::string(v_ < std::size(kStateNames) ? kStateNames[v_] : kStateNames[0]);
}

std::string ServiceStateSeverity::String() const {
  return std::string(v_ < std::size(kSeverityNames) ? kSeverityNames[v_] : kSeverityNames[0]);
}

ServiceStateSeverity DefaultSeverity(ServiceState state) {
  if (state >= kUninitialized && state <= kOk) return kInfo;
  if (state == kSetupRequired || state == kTemporaryFailure) return kWarn;
  if (state == kFailed) return kError;
  return kDefaultSeverity;
}

class feature;

struct Table::Impl {
  explicit Impl(runtime::Clock& c) : clock(c) {}

  runtime::Clock& clock;
  std::mutex mu;  // the feature lock: guards the table, every feature record and `changed`
  std::map<std::string, std::shared_ptr<feature>> table;
  bool changed = false;  // something may differ from what was published
};

// feature is one registered feature; its fields are guarded by the feature lock.
class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::shared_ptr<Table::Impl> table, std::string description, Ts now)
      : table_(std::move(table)), description_(std::move(description)), stateLastTs_(now) {}

  void MirrorCheckin(checkin::State& state) override {
    state.Subscribe([self = shared_from_this()](const std::string& status) { self->mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    if (!ValidState(state, kUninitialized) || !ValidSeverity(severity)) throw runtime::Fault("invalid state");
    std::lock_guard<std::mutex> g(table_->mu);
    okState_ = featureState{state, severity, std::move(extra)};
  }

  void SetAttribute(const std::string& name, const std::string& value) override {
    if (name.empty()) throw runtime::Fault("blank attributes not allowed");
    Ts now = core::ts::Now(table_->clock);
    std::lock_guard<std::mutex> g(table_->mu);
    if (attributes_) {
      auto it = attributes_->find(name);
      if ((it == attributes_->end() ? std::string() : it->second) == value) return;
    } else {
      attributes_.emplace();
    }
    (*attributes_)[name] = value;
    stateLastTs_ = now;
    table_->changed = true;
  }

  void SetState(ServiceState state) override { SetStateExtra(state, kDefaultSeverity, ""); }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    Ts now = core::ts::Now(table_->clock);
    std::lock_guard<std::mutex> g(table_->mu);
    prelockedSetStateExtra(state, severity, std::move(extra), now);
  }

  void SetStateIf(ServiceState current, ServiceState state, ServiceStateSeverity severity, std::string extra) override {
    Ts now = core::ts::Now(table_->clock);
    std::lock_guard<std::mutex> g(table_->mu);
    if (cur_.state == current) prelockedSetStateExtra(state, severity, std::move(extra), now);
  }

  void SetStateIfNot(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                     std::string extra) override {
    Ts now = core::ts::Now(table_->clock);
    std::lock_guard<std::mutex> g(table_->mu);
    if (cur_.state != current) prelockedSetStateExtra(state, severity, std::move(extra), now);
  }

  // prelockedRecord is the published record under `key`; the feature lock is held.
  AgentFeature prelockedRecord(const std::string& key) const {
    return AgentFeature{key,
                        description_,
                        cur_.state.String(),
                        cur_.stateSeverity.String(),
                        cur_.stateExtra,
                        attributes_ ? *attributes_ : std::map<std::string, std::string>{},
                        stateLastTs_};
  }

 private:
  void prelockedSetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra, Ts now) {
    if (!ValidState(state, kUnsupported) || !ValidSeverity(severity)) throw runtime::Fault("invalid state");
    if (state == kOk && okState_.state != kUninitialized) {
      state = okState_.state;
      severity = okState_.stateSeverity;
      extra = okState_.stateExtra;
    }
    if (severity == kDefaultSeverity) severity = DefaultSeverity(state);
    if (state != cur_.state || severity != cur_.stateSeverity) {
      table_->changed = true;
      cur_.state = state;
      cur_.stateExtra = state == kOk ? std::string() : std::move(extra);
      cur_.stateSeverity = severity;
    }
    stateLastTs_ = now;
  }

  // mirror runs under the check-in State's lock and takes the feature lock.
  void mirror(const std::string& status) {
    if (status == checkin::kOK) {
      SetState(kOk);
    } else if (status == checkin::kWarn || status == checkin::kError) {
      SetState(kTemporaryFailure);
    } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
      SetState(kFailed);
    } else if (status == checkin::kStarted) {
      SetState(kInitializing);
    } else if (status == checkin::kTimeout) {
      SetStateExtra(kTemporaryFailure, kDefaultSeverity, "timeout");
    } else if (status == checkin::kExitedOK) {
      SetState(kCancelled);
    } else if (status == checkin::kUnfinished) {
      SetStateExtra(kTemporaryFailure, kDefaultSeverity, "incorrect or missing db credentials");
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    }
  }

  const std::shared_ptr<Table::Impl> table_;
  const std::string description_;
  featureState cur_{kUninitialized, kDefaultSeverity, ""};
  featureState okState_{kUninitialized, kDefaultSeverity, ""};  // "Uninitialized": no override
  std::optional<std::map<std::string, std::string>> attributes_;
  Ts stateLastTs_;
};

namespace {

class agentsApi final : public ApiClient {
 public:
  explicit agentsApi(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  api_client::Reply PublishFeatures(uint64_t host, std::string_view agent,
                                    const std::vector<AgentFeature>& features) override {
    return c_->Agents.PublishFeatures(host, agent, features);
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

// Differs says whether `f` is a change against the last published set.
bool Differs(const std::map<std::string, AgentFeature>& published, const AgentFeature& f) {
  auto it = published.find(f.Name);
  if (it == published.end()) return true;
  const AgentFeature& p = it->second;
  return p.State != f.State || p.Severity != f.Severity || p.StateExtra != f.StateExtra || p.Attributes != f.Attributes;
}

// LiteralText writes records in literal form, naming each record's type and
// every field with its value.
std::string LiteralText(const std::vector<AgentFeature>& features) {
  std::string out = "[]api_client.AgentFeature{";
  for (size_t i = 0; i < features.size(); ++i) {
    const AgentFeature& f = features[i];
    if (i) out += ", ";
    out += "api_client.AgentFeature{Name:" + runtime::Quote(f.Name) + ", Description:" + runtime::Quote(f.Description) +
           ", State:" + runtime::Quote(f.State) + ", Severity:" + runtime::Quote(f.Severity) +
           ", StateExtra:" + runtime::Quote(f.StateExtra) + ", Attributes:";
    if (f.Attributes.empty()) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : f.Attributes) {
        if (!first) out += ", ";
        first = false;
        out += runtime::Quote(k) + ":" + runtime::Quote(v);
      }
      out += "}";
    }
    out += runtime::Format(", Ts:%#x}", f.Ts);
  }
  out += "}";
  return out;
}

}  // namespace

std::shared_ptr<ApiClient> AgentsApi(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<agentsApi>(std::move(client));
}

Table::Table(runtime::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {}
// Features point back at the table's state; dropping them here breaks the
// cycle, while handles still held elsewhere keep that state alive.
Table::~Table() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->table.clear();
}

std::shared_ptr<Feature> Table::Register(std::string name, std::string description) {
  auto f = std::make_shared<feature>(impl_, std::move(description), core::ts::Now(impl_->clock));
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->table[std::move(name)] = f;
  impl_->changed = true;
  return f;
}

void Table::SendLoop(std::string agent, uint64_t host, std::shared_ptr<ApiClient> client,
                     core::polytick::TickChan& ticks) {
  Publisher p(*this, std::move(agent), host, std::move(client));
  while (std::optional<runtime::WallTime> tick = ticks.Recv()) {
    p.Check(static_cast<Ts>(std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count()));
  }
}

Publisher::Publisher(Table& table, std::string agent, uint64_t host, std::shared_ptr<ApiClient> client)
    : table_(table.impl_),
      agent_(std::move(agent)),
      host_(host),
      client_(std::move(client)),
      next_(core::ts::Now(table_->clock) + kFirstCheck) {}

void Publisher::Check(Ts t) {
  if (t < next_) return;
  std::vector<AgentFeature> all;
  std::vector<AgentFeature> changes;
  {
    std::lock_guard<std::mutex> g(table_->mu);
    if (!table_->changed) {
      settle_ = true;
      return;
    }
    if (settle_) {
      next_ = t + kSettle;
      settle_ = false;
      return;
    }
    table_->changed = false;
    all.reserve(table_->table.size());
    for (const auto& [key, f] : table_->table) {
      all.push_back(f->prelockedRecord(key));
      if (Differs(published_, all.back())) changes.push_back(all.back());
    }
  }
  if (changes.empty()) {
    next_ = t + kInterval;
    return;
  }
  if (changes.size() == all.size()) {
    log::Printf("features.SendLoop: %s", LiteralText(all));
  } else {
    log::Printf("features.SendLoop changed: %s", LiteralText(changes));
  }
  if (!client_) {
    next_ = t + kInterval;
    return;
  }
  api_client::Reply r = client_->PublishFeatures(host_, agent_, all);
  if (!r.ok()) {
    log::Warnln("SendLoop error:", r.error());
    next_ = t + kRetry;
    std::lock_guard<std::mutex> g(table_->mu);
    table_->changed = true;
    return;
  }
  next_ = t + kInterval;
  published_.clear();
  for (AgentFeature& f : all) {
    std::string name = f.Name;
    published_.emplace(std::move(name), std::move(f));
  }
}

Table& Default() {
  static Table* table = new Table();
  return *table;
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  return Default().Register(std::move(name), std::move(description));
}

void SendLoop(std::string agent, uint64_t host, std::shared_ptr<ApiClient> client, core::polytick::TickChan& ticks) {
  Default().SendLoop(std::move(agent), host, std::move(client), ticks);
}

}  // namespace qb::features
