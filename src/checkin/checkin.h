#pragma once
// Task check-ins: every long-lived task reports its status under a name, and
// about once a minute the agent sends all last statuses with its own identity
// to the web API.
//
// Lock order: a State's lock is taken before the registry lock (Update runs
// inside it, and so does the State's subscriber, which may take the feature
// lock); never the reverse. No web API request is made while the registry
// lock is held.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "runtime/clock.h"

namespace qb::checkin {

// The statuses the registry holds.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Subscriber is told every status stored through a State, while that State's
// lock is held: it may take the registry or the feature lock, but must not
// report through the same State.
using Subscriber = std::function<void(const std::string& status)>;

// State is the handle through which one task reports its status. Any task may
// report through it; after an exit every further status raises the fault
// "checkin <status> for exited <name>".
class State {
 public:
  virtual ~State() = default;
  // CondOk is Ok when `ok`, else Error with an empty event text.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& event) = 0;
  // Exit records the task's normal end ("Exited", stored by the exit rule).
  virtual void Exit() = 0;
  // Exit with the fault that is ending the task records "Error", then
  // "Exited", and raises that fault again.
  [[noreturn]] virtual void Exit(std::exception_ptr fault) = 0;
  // Get is the task's last stored status, "" when it has none.
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Subscribe replaces the subscriber; an empty function removes it.
  virtual void Subscribe(Subscriber cb) = 0;
  virtual void Unfinished(const std::string& event) = 0;
  virtual void Warn(const std::string& event) = 0;
};

// Run runs a task's body and records its end through `state` on every way
// out: a normal return exits, a fault exits through Exit(fault), which
// records "Error" and "Exited" and lets the fault continue to the caller.
void Run(State& state, const std::function<void()>& body);

// ApiClient is what check-ins need of the web API client: the check-in
// endpoint and the event endpoint.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply CheckIn(uint64_t host, std::string_view agent, const api_client::AgentStatus& status) = 0;
  virtual api_client::Reply CreateEvent(api_client::Event& event) = 0;
};

// WebApi serves ApiClient through the process's web API client.
std::shared_ptr<ApiClient> WebApi(std::shared_ptr<api_client::Client> client);

// Registry holds the last status of every task name, the agent's status
// record and the client check-ins go through. The process uses Default();
// tests make their own.
class Registry {
 public:
  explicit Registry(runtime::Clock& clock = runtime::SystemClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Setup fills the agent's status record (pid, version, start time, build
  // revision: the build string's text after its last blank, when a blank
  // follows the first byte) and keeps the client and the agent's name. Must
  // come before Send.
  void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<ApiClient> client);

  // Update records a status under `name` and returns the stored status: an
  // "Exited" becomes "ExitedOK" after no status, "OK", "Started" or
  // "ExitedOK", "ExitedWarn" after "Warn" or "ExitedWarn", else "Exited".
  std::string Update(const std::string& name, std::string_view status, const std::string& event);

  // Status is the last status stored under `name`, "" when none.
  std::string Status(const std::string& name);

  // Send sends one check-in now and logs its outcome; nothing is retried.
  void Send(uint64_t host);

  // SendLoop sends a check-in at the first tick, then once a minute at a
  // second drawn from the minute and the host id, until `ticks` closes.
  void SendLoop(uint64_t host, core::polytick::TickChan& ticks);

  // Start records "Started" under `name` and returns a fresh State for it.
  std::shared_ptr<State> Start(const std::string& name);
  // StartWithTimeout is Start; with a positive time-out a watcher task
  // records "Timeout" once whenever no status came for that long.
  std::shared_ptr<State> StartWithTimeout(const std::string& name, runtime::Duration timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Default is the process's registry.
Registry& Default();

// The process-wide operations, on Default().
void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<ApiClient> client);
std::string Update(const std::string& name, std::string_view status, const std::string& event);
void Send(uint64_t host);
void SendLoop(uint64_t host, core::polytick::TickChan& ticks);
std::shared_ptr<State> Start(const std::string& name);
std::shared_ptr<State> StartWithTimeout(const std::string& name, runtime::Duration timeout);

// SendStartupEvent posts "Agent Startup" ("<name> starting version
// <version>") and logs whether it was sent.
void SendStartupEvent(ApiClient& client, uint64_t host, std::string_view name, std::string_view version,
                      runtime::Clock& clock = runtime::SystemClock());
// SendShutdownEvent posts "Agent Shutdown" with `message` and logs a failure.
void SendShutdownEvent(ApiClient& client, uint64_t host, std::string_view message,
                       runtime::Clock& clock = runtime::SystemClock());

}  // namespace qb::checkin
