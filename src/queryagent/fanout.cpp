#include "queryagent/fanout.h"

#include "log/log.h"
#include "runtime/go.h"

namespace qb::queryagent {
namespace {

void fanOutTask(EventChan& input, const std::vector<std::shared_ptr<EventChan>>& outputs, size_t nWaiting) {
  while (std::optional<proto::query::QueryEventPtr> e = input.Recv()) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i < nWaiting) {
        outputs[i]->Send(*e);
      } else if (!outputs[i]->TrySend(*e)) {
        log::Debugln("Fanout did not write to channel!");
      }
    }
  }
  for (const auto& out : outputs) out->Close();
}

}  // namespace

std::vector<std::shared_ptr<EventChan>> FanOut(std::shared_ptr<EventChan> input, size_t capacity, int nWaiting,
                                               int nDropping) {
  const size_t waiting = nWaiting > 0 ? static_cast<size_t>(nWaiting) : 0;
  const size_t total = waiting + (nDropping > 0 ? static_cast<size_t>(nDropping) : 0);
  std::vector<std::shared_ptr<EventChan>> outputs;
  outputs.reserve(total);
  for (size_t i = 0; i < total; ++i) outputs.push_back(std::make_shared<EventChan>(capacity));
  runtime::Go("fanOutTask", [input = std::move(input), outputs, waiting] { fanOutTask(*input, outputs, waiting); });
  return outputs;
}

}  // namespace qb::queryagent
