#include "common/connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "robustly/robustly.h"
#include "runtime/files.h"
#include "runtime/go.h"
#include "runtime/select.h"

namespace qb::common {

using namespace std::chrono_literals;
using runtime::Error;
using runtime::Result;
using runtime::Signal;
using ConnPtr = std::shared_ptr<xnet::Conn>;

namespace {

constexpr runtime::Duration kDialTimeout = 100ms;
constexpr runtime::Duration kRetryPause = 250ms;
constexpr uint32_t kWarnEvery = 240;

// Link is what every run of one manager shares: the caller's settings and
// queues, and whether the caller has asked it to end.
struct Link {
  std::string socket;
  std::string checkinName;
  bool active = false;
  std::vector<CommFunc> funcs;
  AgentLink handles;
  runtime::Clock* clock = nullptr;
  checkin::Registry* registry = nullptr;
  std::function<Result<ConnPtr>(const npipe::PipeAddr&)> dial;
  std::atomic<bool> exitRequested{false};

  void Update(std::string_view status) {
    if (!checkinName.empty()) registry->Update(checkinName, status, "");
  }
};

// Run is one manager run: its connection slot, restart signal, work list
// and work tasks. A run that ends by a fault leaves exitCompleted to the
// run the supervisor starts next.
struct Run {
  std::mutex mu;  // guards conn, restart and funcs
  ConnPtr conn;
  explicit Run(bool active)
      : restart(std::make_shared<multicloseChanType>(active ? "restartActive" : "restartPassive")),
        interrupt(active ? "intActive" : "intPassive") {}

  std::shared_ptr<multicloseChanType> restart;
  std::vector<CommFunc> funcs;  // a finished function's entry is emptied
  multicloseChanType interrupt;
  runtime::WaitGroup work;
  Signal ended;  // the manager's loop has returned
  std::atomic<bool> faulted{false};
  std::shared_ptr<npipe::PipeListener> listener;  // listening side only
  uint32_t failures = 0;

  // Under mu.
  void CloseConnOnce() {
    if (conn) {
      (void)conn->Close();
      conn.reset();
    }
  }
  // The restart signal comes first, so that a work function whose read the
  // close ends can tell it from a peer that hung up.
  void StopConnLocked() {
    restart->close();
    CloseConnOnce();
  }
};

// ExitWatcher ends the run on the caller's exit request, or follows the
// run's own end: it closes the connection, waits for the work tasks and
// the loop, and completes the link unless the run ended by a fault.
void ExitWatcher(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run) {
  bool requested = false;
  runtime::Select sel;
  sel.Recv<bool>(
      *link->handles.exitRequest, [&](bool) { requested = true; }, [&] { requested = true; });
  sel.OnClose(run->interrupt.Ch);
  sel.Wait();
  if (requested) {
    link->exitRequested = true;
    run->interrupt.close();
  }
  {
    std::lock_guard<std::mutex> lock(run->mu);
    run->StopConnLocked();
  }
  if (run->listener) (void)run->listener->Close();
  run->work.Wait();
  run->ended.Wait();
  if (!run->faulted) link->handles.exitCompleted->Close();
}

// StartWorkers starts one task per function on `conn`, under run->mu.
void StartWorkers(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run, const ConnPtr& conn) {
  run->restart = std::make_shared<multicloseChanType>(link->active ? "restartActive2" : "restartPassive2");
  for (size_t i = 0; i < run->funcs.size(); ++i) {
    run->work.Add();
    runtime::Go("connectAgents.work", [link, run, conn, restart = run->restart, fn = run->funcs[i], i] {
      const CommFuncExitcode verdict = fn(*conn, restart->Ch);
      std::lock_guard<std::mutex> lock(run->mu);
      if (verdict == CommFuncDone) {
        run->funcs[i] = nullptr;
        if (!link->active) {
          bool none = true;
          for (const CommFunc& f : run->funcs) none = none && !f;
          if (none) run->interrupt.close();
        }
      } else {
        run->StopConnLocked();
        if (verdict >= CommFuncQuit) run->interrupt.close();
      }
      run->work.Done();
    });
  }
}

// NextConnection waits for the last connection's work to end, takes the
// lock and drops the finished functions; with none left the run ends.
void NextConnection(Run& run, std::unique_lock<std::mutex>& lock) {
  run.work.Wait();
  lock.lock();
  std::erase_if(run.funcs, [](const CommFunc& f) { return !f; });
  if (run.funcs.empty()) run.interrupt.close();
}

void Failed(Link& link, Run& run, std::string_view what, const Error& err) {
  link.Update(checkin::kError);
  if (++run.failures % kWarnEvery == 0) log::Warnln(what, err);
  link.clock->SleepUntil(link.clock->Mono() + kRetryPause, &run.interrupt.Ch);
}

void Dialling(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run) {
  Result<npipe::PipeAddr> addr = resolve(link->socket);
  if (!addr.ok()) log::Fatalln("error resolving address:", link->socket, addr.error());
  runtime::Go("connectAgents.exit", [link, run] { ExitWatcher(link, run); });
  std::optional<runtime::MonoTime> connected;  // when the last connection was made
  for (;;) {
    std::unique_lock<std::mutex> lock(run->mu, std::defer_lock);
    NextConnection(*run, lock);
    // A connection that ended within the retry pause of its dial is redialled
    // only once the pause is over: a peer that accepts and hangs up at once
    // (one that refuses our user, say) would otherwise be dialled in a tight
    // loop with a warning each time. A connection that lasted longer is
    // redialled at once.
    if (connected && !run->interrupt.isClosed()) {
      lock.unlock();
      link->clock->SleepUntil(*connected + kRetryPause, &run->interrupt.Ch);
      lock.lock();
    }
    connected.reset();
    run->StopConnLocked();
    Result<ConnPtr> conn = Error("");
    if (!run->interrupt.isClosed()) {
      conn = link->dial(*addr);
      if (conn.ok()) run->conn = *conn;
    }
    lock.unlock();
    if (run->interrupt.isClosed()) return;
    if (!conn.ok()) {
      Failed(*link, *run, "error dialing connection:", conn.error());
      continue;
    }
    connected = link->clock->Mono();
    link->Update(checkin::kOK);
    lock.lock();
    if (run->conn == *conn && !run->interrupt.isClosed()) StartWorkers(link, run, *conn);
  }
}

// DirOf is the directory part of a path, "." when it has none.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

void Listening(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run) {
  const std::string dir = DirOf(link->socket);
  if (dir == "." || dir.back() == '/' || dir.back() == '\\') log::Fatalln("invalid socket path", link->socket);
  if (unlink(link->socket.c_str()) != 0) {
    if (runtime::Status s = runtime::MakeDirs(dir); !s) log::Fatalln("error creating run dir:", dir + ":", s.error());
  }
  Result<npipe::PipeAddr> addr = resolve(link->socket);
  if (!addr.ok()) log::Fatalln(addr.error());
  Result<std::shared_ptr<npipe::PipeListener>> listener = npipe::Listen(*addr);
  if (!listener.ok()) log::Fatalln(listener.error());
  run->listener = *listener;
  (void)chmod(link->socket.c_str(), 0700);
  runtime::Go("connectAgents.exit", [link, run] { ExitWatcher(link, run); });
  struct CloseListener {
    Run& run;
    ~CloseListener() { (void)run.listener->Close(); }
  } closer{*run};
  for (;;) {
    std::unique_lock<std::mutex> lock(run->mu, std::defer_lock);
    NextConnection(*run, lock);
    ConnPtr previous = std::move(run->conn);
    run->conn.reset();
    run->restart->close();
    const bool accept = !run->interrupt.isClosed();
    if (accept) run->work.Add();  // so that the exit watcher waits for the accept
    lock.unlock();
    Result<std::shared_ptr<npipe::PipeConn>> conn = Error("");
    if (accept) {
      conn = run->listener->Accept();
      run->work.Done();
    }
    if (previous) (void)previous->Close();
    if (run->interrupt.isClosed()) {
      if (conn.ok()) (void)(*conn)->Close();
      return;
    }
    if (!conn.ok()) {
      Failed(*link, *run, "error accepting connection:", conn.error());
      continue;
    }
    link->Update(checkin::kOK);
    lock.lock();
    run->conn = *conn;
    if (!run->interrupt.isClosed()) StartWorkers(link, run, run->conn);
  }
}

void Manage(const std::shared_ptr<Link>& link) {
  auto run = std::make_shared<Run>(link->active);
  run->funcs = link->funcs;
  link->Update(checkin::kStarted);
  // A run after a caught fault ends at once when the caller had already
  // asked the last one to end.
  if (link->exitRequested) run->interrupt.close();
  auto finish = [&](bool faulted) {
    run->faulted = faulted;
    run->interrupt.close();
    link->Update(checkin::kExited);
    run->ended.Close();
  };
  try {
    if (link->active) {
      Dialling(link, run);
    } else {
      Listening(link, run);
    }
  } catch (...) {
    finish(true);
    throw;
  }
  finish(false);
}

}  // namespace

Result<npipe::PipeAddr> resolve(std::string_view socket) {
  const size_t b = socket.find_first_not_of(" \t\n\v\f\r");
  const size_t e = socket.find_last_not_of(" \t\n\v\f\r");
  const std::string name =
      b == std::string_view::npos ? "" : core::telemetry::ScrubMetricNameComponent(socket.substr(b, e - b + 1));
  if (name.empty() || name.find('?') != std::string::npos) return Error("invalid socket name");
  return npipe::PipeAddr{R"(\\.\pipe\)" + name, std::string(socket)};
}

AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active, Launcher launcher,
                        std::vector<CommFunc> funcs, const ConnectEnv& env) {
  AgentLink handles{std::make_shared<runtime::Chan<bool>>(0), std::make_shared<Signal>()};
  if (funcs.empty()) {
    handles.exitCompleted->Close();
    return handles;
  }
  auto link = std::make_shared<Link>();
  link->socket = std::move(socket);
  link->checkinName = std::move(checkinName);
  link->active = active;
  link->funcs = std::move(funcs);
  link->handles = handles;
  link->clock = env.clock ? env.clock : &runtime::SystemClock();
  link->registry = env.registry ? env.registry : &checkin::Default();
  link->dial = env.dial;
  if (!link->dial) {
    runtime::Clock* clock = link->clock;
    link->dial = [clock](const npipe::PipeAddr& addr) -> Result<ConnPtr> {
      Result<std::shared_ptr<npipe::PipeConn>> c = npipe::DialTimeout(addr, kDialTimeout, *clock);
      if (!c.ok()) return c.error();
      return ConnPtr(*c);
    };
  }
  if (!launcher) {
    launcher = [](std::function<void()> manager) {
      runtime::Go("connectAgents", [manager = std::move(manager)] { robustly::Run(manager); });
    };
  }
  launcher([link] { Manage(link); });
  return handles;
}

}  // namespace qb::common
