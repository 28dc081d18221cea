#include "checkin/checkin.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::checkin {

using api_client::AgentStatus;
using api_client::AgentTaskStatus;
using api_client::Reply;
using runtime::Duration;
using runtime::MonoTime;

struct Registry::Impl {
  explicit Impl(runtime::Clock& c) : clock(c) {}

  std::string Update(const std::string& name, std::string_view state, const std::string& event);

  runtime::Clock& clock;
  std::mutex mu;  // the registry lock: guards everything below
  std::map<std::string, AgentTaskStatus> tasks;
  AgentStatus status;
  std::shared_ptr<ApiClient> client;
  std::string agent;
};

std::string Registry::Impl::Update(const std::string& name, std::string_view state, const std::string& event) {
  core::ts::Ts now = core::ts::Now(clock);
  std::lock_guard<std::mutex> g(mu);
  std::string stored(state);
  if (state == kExited) {
    auto it = tasks.find(name);
    std::string_view prev = it == tasks.end() ? std::string_view() : std::string_view(it->second.Status);
    if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
      stored = kExitedOK;
    } else if (prev == kWarn || prev == kExitedWarn) {
      stored = kExitedWarn;
    }
  }
  tasks[name] = AgentTaskStatus{name, stored, event, now};
  return stored;
}

namespace {

constexpr Duration kTimeoutWarnEvery = std::chrono::seconds(60);

// checkinState is the State of one task under one start.
class checkinState final : public State, public std::enable_shared_from_this<checkinState> {
 public:
  checkinState(std::shared_ptr<Registry::Impl> reg, std::string name) : reg_(std::move(reg)), name_(std::move(name)) {}

  void CondOk(bool ok) override {
    if (ok) {
      Ok();
    } else {
      Error("");
    }
  }
  void Error(const std::string& event) override { setState(kError, event); }
  void Exit() override { setState(kExited, ""); }
  [[noreturn]] void Exit(std::exception_ptr fault) override {
    setState(kError, "");
    setState(kExited, "");
    if (!fault) throw runtime::Fault("checkin exit by a fault without one for " + name_);
    std::rethrow_exception(fault);
  }
  std::string Get() override {
    std::lock_guard<std::mutex> g(reg_->mu);
    auto it = reg_->tasks.find(name_);
    return it == reg_->tasks.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { setState(kOK, ""); }
  void Subscribe(Subscriber cb) override {
    std::lock_guard<std::mutex> g(mux_);
    cb_ = std::move(cb);
  }
  void Unfinished(const std::string& event) override { setState(kUnfinished, event); }
  void Warn(const std::string& event) override { setState(kWarn, event); }

  // watch starts the time-out watcher on a task of its own.
  void watch(Duration timeout) {
    {
      std::lock_guard<std::mutex> g(mux_);
      lastTs_ = reg_->clock.Mono();
    }
    runtime::Go("checkin.manage." + name_, [self = shared_from_this(), timeout] { self->manage(timeout); });
  }

 private:
  void setState(std::string_view status, const std::string& event) {
    std::lock_guard<std::mutex> g(mux_);
    if (exited_) throw runtime::Fault("checkin " + std::string(status) + " for exited " + name_);
    std::string stored = reg_->Update(name_, status, event);
    if (lastTs_) lastTs_ = reg_->clock.Mono();
    if (status == kExited) {
      exited_ = true;
      exit_signal_.Close();
    }
    if (cb_) cb_(stored);
  }

  // manage records "Timeout" once per lapse of `timeout` without a status,
  // until the task exits.
  void manage(Duration timeout) {
    runtime::Clock& clock = reg_->clock;
    std::unique_lock<std::mutex> lk(mux_);
    Duration sleep = timeout;
    std::optional<MonoTime> reported_for;  // the lastTs whose lapse was recorded
    std::optional<MonoTime> last_warn;
    while (!exited_) {
      lk.unlock();
      clock.SleepUntil(clock.Mono() + sleep, &exit_signal_);
      lk.lock();
      if (exited_) break;
      MonoTime now = clock.Mono();
      Duration since = now - *lastTs_;
      if (since < timeout) {
        sleep = timeout - since;
        continue;
      }
      sleep = timeout;
      if (reported_for == lastTs_) continue;
      reported_for = lastTs_;
      std::string stored = reg_->Update(name_, kTimeout, "");
      if (cb_) cb_(stored);
      if (!last_warn || now - *last_warn >= kTimeoutWarnEvery) {
        last_warn = now;
        log::Warnln("checkin timeout for", name_);
      }
    }
  }

  const std::shared_ptr<Registry::Impl> reg_;
  const std::string name_;
  std::mutex mux_;                  // guards the fields below; taken before the registry lock
  std::optional<MonoTime> lastTs_;  // set only while a watcher runs
  Subscriber cb_;
  bool exited_ = false;
  runtime::Signal exit_signal_;  // closed with exited_, wakes the watcher
};

class webApi final : public ApiClient {
 public:
  explicit webApi(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) override {
    return c_->Agents.CheckIn(host, agent, status);
  }
  Reply CreateEvent(api_client::Event& event) override { return c_->Events.Create(event); }

 private:
  std::shared_ptr<api_client::Client> c_;
};

api_client::Event NewEvent(uint64_t host, std::string type, std::string message, runtime::Clock& clock) {
  api_client::Event ev;
  ev.Start = core::ts::Now(clock);
  ev.UUID = core::uuid::Rand();
  ev.Host = host;
  ev.Type = std::move(type);
  ev.Level = "info";
  ev.Message = std::move(message);
  return ev;
}

}  // namespace

void Run(State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    state.Exit(std::current_exception());
  }
  state.Exit();
}

std::shared_ptr<ApiClient> WebApi(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<webApi>(std::move(client));
}

Registry::Registry(runtime::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {}
Registry::~Registry() = default;

void Registry::Setup(std::string agent, std::string version, std::string_view build,
                     std::shared_ptr<ApiClient> client) {
  std::string sha;
  size_t blank = build.rfind(' ');
  if (blank != std::string_view::npos && blank > 0) sha = build.substr(blank + 1);
  core::ts::Ts now = core::ts::Now(impl_->clock);
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->status = AgentStatus{};
  impl_->status.Pid = ::getpid();
  impl_->status.Version = std::move(version);
  impl_->status.Started = now;
  impl_->status.Ts = now;
  impl_->status.Sha = std::move(sha);
  impl_->client = std::move(client);
  impl_->agent = std::move(agent);
}

std::string Registry::Update(const std::string& name, std::string_view status, const std::string& event) {
  return impl_->Update(name, status, event);
}

std::string Registry::Status(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tasks.find(name);
  return it == impl_->tasks.end() ? std::string() : it->second.Status;
}

void Registry::Send(uint64_t host) {
  AgentStatus body;
  std::shared_ptr<ApiClient> client;
  std::string agent;
  core::ts::Ts now = core::ts::Now(impl_->clock);
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->status.Ts = now;
    body = impl_->status;
    body.Tasks.reserve(impl_->tasks.size());
    for (const auto& [name, task] : impl_->tasks) body.Tasks.push_back(task);
    client = impl_->client;
    agent = impl_->agent;
  }
  if (!client) throw runtime::Fault("checkin Send before Setup");
  Reply r = client->CheckIn(host, agent, body);
  if (!r.ok()) {
    log::Warnln("checkin failed:", r.error());
  } else if (int code = r.Response ? r.Response->StatusCode : 0; code != 200) {
    log::Println("checkin failed with http status", code, r.Response ? r.Response->Status : std::string());
  } else {
    log::Println("checkin OK");
  }
}

void Registry::SendLoop(uint64_t host, core::polytick::TickChan& ticks) {
  core::ts::Ts next = 0;
  while (std::optional<runtime::WallTime> tick = ticks.Recv()) {
    auto sec = static_cast<core::ts::Ts>(std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count());
    if (next != 0 && sec < next) continue;
    Send(host);
    core::ts::Ts now = core::ts::Now(impl_->clock);
    core::ts::Ts minute = now % 60 == 0 ? now : now - now % 60 + 60;
    next = core::ts::RandomlyWithin(minute, 60, {static_cast<uint32_t>(host)});
    log::Debugln("\t", "Checkin done! Go again at", core::ts::Time(next));
  }
}

std::shared_ptr<State> Registry::Start(const std::string& name) { return StartWithTimeout(name, Duration::zero()); }

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<checkinState>(impl_, name);
  impl_->Update(name, kStarted, "");
  if (timeout > Duration::zero()) state->watch(timeout);
  return state;
}

Registry& Default() {
  static Registry* registry = new Registry();
  return *registry;
}

void Setup(std::string agent, std::string version, std::string_view build, std::shared_ptr<ApiClient> client) {
  Default().Setup(std::move(agent), std::move(version), build, std::move(client));
}
std::string Update(const std::string& name, std::string_view status, const std::string& event) {
  return Default().Update(name, status, event);
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(uint64_t host, core::polytick::TickChan& ticks) { Default().SendLoop(host, ticks); }
std::shared_ptr<State> Start(const std::string& name) { return Default().Start(name); }
std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout) {
  return Default().StartWithTimeout(name, timeout);
}

void SendStartupEvent(ApiClient& client, uint64_t host, std::string_view name, std::string_view version,
                      runtime::Clock& clock) {
  api_client::Event ev =
      NewEvent(host, "Agent Startup", runtime::Format("%s starting version %s", name, version), clock);
  if (client.CreateEvent(ev).ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(ApiClient& client, uint64_t host, std::string_view message, runtime::Clock& clock) {
  log::Println("sending shutdown event");
  api_client::Event ev = NewEvent(host, "Agent Shutdown", std::string(message), clock);
  Reply r = client.CreateEvent(ev);
  if (!r.ok()) log::Println("could not send shutdown event:", r.error());
}

}  // namespace qb::checkin
