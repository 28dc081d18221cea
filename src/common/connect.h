#pragma once
// Peer-agent connections: a manager keeps a pipe connection to a peer agent
// on the host alive and runs a list of work functions on every connection
// it makes. Each function's verdict decides whether the connection is made
// again, the function is dropped, or the manager ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/checkin.h"
#include "npipe/npipe.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/signal.h"
#include "xnet/conn.h"

namespace qb::common {

// CommFuncExitcode is a work function's verdict.
using CommFuncExitcode = uint8_t;
// Close this connection and make a new one; the function runs on it again.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// The function is finished; the others go on, on the same connection.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// This and every value above: close the connection and end the manager.
inline constexpr CommFuncExitcode CommFuncQuit = 2;

// CommFunc is a work function. It runs on a task of its own with the
// connection and the connection's restart signal, and must return soon after
// its connection fails or the signal closes: the next connection waits for
// every function of the last one.
using CommFunc = std::function<CommFuncExitcode(xnet::Conn& conn, runtime::Signal& restart)>;

// multicloseChanType is a signal that many tasks may raise and that fires
// once: close counts every raise and closes Ch on the first; isClosed reads
// the count, without a lock. Name labels it: "intActive", "restartActive"
// and "restartActive2" on the dialling side, "intPassive", "restartPassive"
// and "restartPassive2" on the listening side, for a run's interrupt, its
// first restart signal and the restart signal of each connection.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}

  void close() {
    if (exiting.fetch_add(1) == 0) Ch.Close();
  }
  bool isClosed() const { return exiting.load() != 0; }

  runtime::Signal Ch;
  std::atomic<uint32_t> exiting{0};
  std::string Name;
};

// Launcher starts the manager, given as a function value.
using Launcher = std::function<void(std::function<void()> manager)>;

// AgentLink is the caller's hold on a manager: closing (or sending on)
// exitRequest ends it; exitCompleted closes once it has stopped dialling,
// every work function has returned and the connection is closed.
struct AgentLink {
  std::shared_ptr<runtime::Chan<bool>> exitRequest;
  std::shared_ptr<runtime::Signal> exitCompleted;
};

// ConnectEnv is what a manager acts on; empty members take the process's
// own (the system clock, the check-in registry, a 100 ms pipe dial). Tests
// replace them.
struct ConnectEnv {
  runtime::Clock* clock = nullptr;
  checkin::Registry* registry = nullptr;
  std::function<runtime::Result<std::shared_ptr<xnet::Conn>>(const npipe::PipeAddr&)> dial;
};

// ConnectAgents starts one manager for the pipe of `socket` through
// `launcher` (none: a new task running it under the panic-rate supervisor
// with its default settings) and returns at once. `active` dials the peer;
// otherwise the manager listens for it. With a non-empty `checkinName` the
// manager reports "Started", "Error" after each failed dial or accept, "OK"
// after each connection and "Exited" under that name. An empty list starts
// nothing and gives an exitCompleted that is already closed. A socket path
// that does not resolve ends the process.
AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active, Launcher launcher,
                        std::vector<CommFunc> funcs, const ConnectEnv& env = {});

// resolve gives the pipe of a socket path: the name "\\.\pipe\" and the
// path, trimmed and scrubbed as a metric name component; the socket file is
// the path as given. "invalid socket name" when the scrubbed text is empty
// or holds '?'.
runtime::Result<npipe::PipeAddr> resolve(std::string_view socket);

}  // namespace qb::common
