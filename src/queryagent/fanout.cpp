#include "queryagent/fanout.h"

#include <algorithm>

#include "log/log.h"
#include "runtime/go.h"

namespace qb::queryagent {

using proto::query::EventQueue;

namespace {

// The events are copied in runs: as many as every waiting output has room
// for go to each output under one lock. When a waiting output is full, one
// event at a time goes to each output in turn, so that one stalled output
// holds the others up exactly as a copy of every event in turn would.
constexpr size_t kRun = 256;

void sendOne(const proto::query::QueryEventPtr& e, const std::vector<std::shared_ptr<EventQueue>>& outputs,
             size_t nWaiting) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i < nWaiting) {
      outputs[i]->Send(e);
    } else if (!outputs[i]->TrySend(e)) {
      log::Debugln("Fanout did not write to channel!");
    }
  }
}

void fanOutTask(EventQueue& input, const std::vector<std::shared_ptr<EventQueue>>& outputs, size_t nWaiting) {
  std::vector<proto::query::QueryEventPtr> run;
  run.reserve(kRun);
  while (input.RecvBatch(run, kRun)) {
    size_t done = 0;
    while (done < run.size()) {
      size_t n = run.size() - done;
      for (size_t i = 0; i < nWaiting; ++i) n = std::min(n, outputs[i]->Room());
      if (n == 0) {
        sendOne(run[done++], outputs, nWaiting);
        continue;
      }
      for (size_t i = 0; i < outputs.size(); ++i) {
        // The last output takes the run's references instead of copies of
        // them: one count up and one down less for every event.
        const bool last = i + 1 == outputs.size();
        const size_t sent = last ? outputs[i]->TryMoveSome(&run[done], n) : outputs[i]->TrySendSome(&run[done], n);
        for (size_t k = sent; k < n; ++k) {
          // Only the fan-out writes to its outputs, so a waiting one takes
          // the whole run; a dropping one may be full.
          if (i < nWaiting && last) {
            outputs[i]->Send(std::move(run[done + k]));
          } else if (i < nWaiting) {
            outputs[i]->Send(run[done + k]);
          } else {
            log::Debugln("Fanout did not write to channel!");
          }
        }
      }
      done += n;
    }
    run.clear();
  }
  for (const auto& out : outputs) out->Close();
}

}  // namespace

std::vector<std::shared_ptr<EventQueue>> FanOut(std::shared_ptr<EventQueue> input, size_t capacity, int nWaiting,
                                                int nDropping) {
  const size_t waiting = nWaiting > 0 ? static_cast<size_t>(nWaiting) : 0;
  const size_t total = waiting + (nDropping > 0 ? static_cast<size_t>(nDropping) : 0);
  std::vector<std::shared_ptr<EventQueue>> outputs;
  outputs.reserve(total);
  for (size_t i = 0; i < total; ++i)
    outputs.push_back(std::make_shared<EventQueue>(capacity, proto::query::kQueryEventRuns));
  runtime::Go("fanOutTask", [input = std::move(input), outputs, waiting] { fanOutTask(*input, outputs, waiting); });
  return outputs;
}

QueryEventFan FanOutToLoops(std::shared_ptr<EventQueue> input, size_t capacity, bool blockSamples) {
  std::vector<std::shared_ptr<EventQueue>> outputs =
      blockSamples ? FanOut(std::move(input), capacity, 2, 0) : FanOut(std::move(input), capacity, 1, 1);
  return {.metrics = std::move(outputs[0]), .samples = std::move(outputs[1])};
}

}  // namespace qb::queryagent
