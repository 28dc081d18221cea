#include "dbagent/link.h"

#include <memory>
#include <utility>
#include <vector>

#include "checkin/checkin.h"
#include "dbagent/stream.h"
#include "log/log.h"
#include "runtime/format.h"
#include "runtime/select.h"

namespace qb::dbagent {

using api_client::QuerySample;
using api_client::SampleQueue;
using common::CommFuncExitcode;
using common::MetricAgentData;
using runtime::Signal;

std::string metricsAgentName = "queryagent";
config::StringChoose supportIPv6 = config::NewStringChoose("auto", {"false", "true"});
std::map<uint64_t, bool> debugQueryIDs;

namespace {

// forwardSamples writes every queued sample to the connection until the
// connection restarts (0), a write fails (0; that sample is lost) or the
// queue is closed and drained (2).
CommFuncExitcode forwardSamples(SampleQueue& samples, checkin::Registry& reg, xnet::Conn& conn, Signal& restart) {
  std::shared_ptr<checkin::State> state = reg.Start("forwardSamples");
  state->Warn("");
  CommFuncExitcode verdict = common::CommFuncRestart;
  checkin::Run(*state, [&] {
    SampleWriter out(conn);
    for (;;) {
      std::shared_ptr<const QuerySample> sample;
      bool restarted = false, closed = false;
      runtime::Select sel;
      sel.OnClose(restart, [&] { restarted = true; });
      sel.Recv<std::shared_ptr<const QuerySample>>(
          samples, [&](std::shared_ptr<const QuerySample> s) { sample = std::move(s); }, [&] { closed = true; });
      sel.Wait();
      if (restarted) return;
      if (closed) {
        verdict = common::CommFuncQuit;
        return;
      }
      if (!sample) continue;
      if (runtime::Status s = out.Write(*sample); !s) {
        state->Error("");
        log::Warnln("error encoding sample:", s.error());
        return;
      }
      state->Ok();
    }
  });
  return verdict;
}

// collectServerVars reads the metrics agent's records until the stream
// fails or ends, which includes the manager closing the connection; the
// restart signal tells that case from the others.
CommFuncExitcode collectServerVars(runtime::Chan<MetricAgentData>* metricState, checkin::Registry& reg,
                                   xnet::Conn& conn, Signal& restart) {
  std::shared_ptr<checkin::State> state = reg.Start("collectServerVars");
  state->Warn("");
  checkin::Run(*state, [&] {
    ServerVarReader in(conn);
    for (;;) {
      runtime::Result<MetricAgentData> d = in.Read();
      if (!d.ok()) {
        state->Error("");
        // The link raises the restart signal before it closes the connection
        // itself (a restart, the ordered shutdown): only an end it did not
        // make is news.
        if (restart.IsClosed()) {
          log::Debugln("error reading server vars after the link closed the connection:", d.error());
        } else {
          log::Warnln("error reading server vars:", d.error());
        }
        return;
      }
      if (d->Type != 0 && metricState) metricState->Send(std::move(*d));
      state->Ok();
    }
  });
  return common::CommFuncRestart;
}

}  // namespace

std::string MetricsPipePath(const std::string& runDir, uint64_t hostId) {
  std::string dir = runDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + runtime::Format("%s_%d", metricsAgentName, hostId) + "/ipc";
}

void ConnectToMetrics(SampleQueue* samples, runtime::Chan<int>& done, const std::string& runDir, uint64_t hostId,
                      runtime::Chan<MetricAgentData>* metricState, Signal& exitRequest, LinkEnv env) {
  checkin::Registry& reg = env.connect.registry ? *env.connect.registry : checkin::Default();
  std::vector<common::CommFunc> funcs;
  funcs.emplace_back([metricState, &reg](xnet::Conn& conn, Signal& restart) {
    return collectServerVars(metricState, reg, conn, restart);
  });
  if (samples) {
    funcs.emplace_back(
        [samples, &reg](xnet::Conn& conn, Signal& restart) { return forwardSamples(*samples, reg, conn, restart); });
  }
  common::AgentLink link = common::ConnectAgents(MetricsPipePath(runDir, hostId), "connectToMetrics", true,
                                                 std::move(env.launcher), std::move(funcs), env.connect);
  runtime::Select sel;
  const int completed = sel.OnClose(*link.exitCompleted);
  const int requested = sel.OnClose(exitRequest, [&] { link.exitRequest->Close(); });
  while (sel.Wait() != completed) sel.Remove(requested);
  done.Send(1);
}

}  // namespace qb::dbagent
