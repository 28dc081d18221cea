#pragma once
// Feature states: capabilities of the agent that the service shows with a
// state, a severity and an optional text, plus free-form attributes.
// Components register features and set their states; a feature can follow a
// task's check-in status. A loop publishes the whole set whenever it differs
// from what was last published.
//
// Lock order: a check-in State's lock may be held when a setter runs (a
// mirroring subscriber); the feature lock is taken inside it, never the
// reverse. No web API request is made while the feature lock is held.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "runtime/clock.h"

namespace qb::features {

// ServiceState is a feature's state; String is its published name.
class ServiceState {
 public:
  // NOLINTBEGIN(google-explicit-constructor): states are written as numbers
  constexpr ServiceState(uint8_t v = 0) : v_(v) {}
  constexpr operator uint8_t() const { return v_; }
  // NOLINTEND(google-explicit-constructor)
  std::string String() const;

 private:
  uint8_t v_;
};

inline constexpr ServiceState kUninitialized = 1;
inline constexpr ServiceState kUnsupported = 2;
inline constexpr ServiceState kDisabled = 3;
inline constexpr ServiceState kInitializing = 4;
inline constexpr ServiceState kCancelled = 5;
inline constexpr ServiceState kOk = 6;
inline constexpr ServiceState kSetupRequired = 7;
inline constexpr ServiceState kTemporaryFailure = 8;
inline constexpr ServiceState kFailed = 9;

// ServiceStateSeverity is how serious a state is; 0 given to a setter stands
// for the state's default severity.
class ServiceStateSeverity {
 public:
  // NOLINTBEGIN(google-explicit-constructor): severities are written as numbers
  constexpr ServiceStateSeverity(uint8_t v = 0) : v_(v) {}
  constexpr operator uint8_t() const { return v_; }
  // NOLINTEND(google-explicit-constructor)
  std::string String() const;

 private:
  uint8_t v_;
};

inline constexpr ServiceStateSeverity kDefaultSeverity = 0;
inline constexpr ServiceStateSeverity kInfo = 1;
inline constexpr ServiceStateSeverity kWarn = 2;
inline constexpr ServiceStateSeverity kError = 3;

// DefaultSeverity is the severity a state takes when none is given: info up
// to "Ok", warn for "SetupRequired" and "TemporaryFailure", error for
// "Failed", none otherwise.
ServiceStateSeverity DefaultSeverity(ServiceState state);

// Feature is a registered feature's handle. A state outside 2..9 or a
// severity above 3 raises the fault "invalid state" and changes nothing.
class Feature {
 public:
  virtual ~Feature() = default;
  // MirrorCheckin makes the feature follow every status stored through
  // `state` from now on (the current one is not applied); it replaces the
  // State's subscriber.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // OverrideOkState makes a later "Ok" store (state, severity, extra)
  // instead; state "Uninitialized" removes the override.
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  // SetAttribute sets one attribute; an empty name raises the fault
  // "blank attributes not allowed".
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // SetStateExtra stores the state, severity and text; when neither state
  // nor severity changes the stored text stays. "Ok" clears the text.
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string extra) = 0;
  // SetStateIf sets only when the current state is `current`; SetStateIfNot
  // only when it is not. Test and set are one step.
  virtual void SetStateIf(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                          std::string extra) = 0;
  virtual void SetStateIfNot(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                             std::string extra) = 0;
};

// ApiClient is what the loop needs of the web API client.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply PublishFeatures(uint64_t host, std::string_view agent,
                                            const std::vector<api_client::AgentFeature>& features) = 0;
};

// AgentsApi serves ApiClient through the web API client's Agents service.
std::shared_ptr<ApiClient> AgentsApi(std::shared_ptr<api_client::Client> client);

// The loop's timing, in seconds.
inline constexpr core::ts::Ts kFirstCheck = 15;
inline constexpr core::ts::Ts kInterval = 15;
inline constexpr core::ts::Ts kSettle = 3;
inline constexpr core::ts::Ts kRetry = 37;

// Table holds the registered features. The process uses Default(); tests
// make their own.
class Table {
 public:
  explicit Table(runtime::Clock& clock = runtime::SystemClock());
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Register adds a feature in state "Uninitialized" with no severity,
  // replacing one of the same name.
  std::shared_ptr<Feature> Register(std::string name, std::string description);

  // SendLoop publishes through `client` (none: only logs) until `ticks`
  // closes; see Publisher.
  void SendLoop(std::string agent, uint64_t host, std::shared_ptr<ApiClient> client, core::polytick::TickChan& ticks);

  struct Impl;

 private:
  friend class Publisher;
  std::shared_ptr<Impl> impl_;
};

// Publisher is the feature loop's state, checked once per tick. The first
// check is 15 s after it is made; a check that finds a change publishes every
// feature and checks again 15 s later (37 s after a failed publish); a change
// that follows a check that found nothing waits 3 s more, so that changes
// made together go out together. A publish with no record differing from the
// last successful one (state, severity, text, attributes) is not made.
class Publisher {
 public:
  Publisher(Table& table, std::string agent, uint64_t host, std::shared_ptr<ApiClient> client);
  // Check is the step for the tick at Unix second t.
  void Check(core::ts::Ts t);

 private:
  std::shared_ptr<Table::Impl> table_;
  std::string agent_;
  uint64_t host_;
  std::shared_ptr<ApiClient> client_;
  core::ts::Ts next_;
  bool settle_ = false;
  std::map<std::string, api_client::AgentFeature> published_;
};

// Default is the process's feature table.
Table& Default();

// The process-wide operations, on Default().
std::shared_ptr<Feature> Register(std::string name, std::string description);
void SendLoop(std::string agent, uint64_t host, std::shared_ptr<ApiClient> client, core::polytick::TickChan& ticks);

}  // namespace qb::features
