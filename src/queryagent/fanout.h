#pragma once
// Event fan-out: one input queue of query events copied, by reference, to
// several output queues. Waiting outputs (the metrics loop) get every event
// and hold the pipeline up when full; dropping outputs (the samples loop)
// skip events while they are full.

#include <cstddef>
#include <memory>
#include <vector>

#include "proto/query/event_queue.h"

namespace qb::queryagent {

// FanOut makes nWaiting waiting outputs, then nDropping dropping ones, each
// of `capacity`, starts the copy task and returns at once. The outputs close,
// in order, once the input is closed and drained. Only the fan-out writes to
// them.
std::vector<std::shared_ptr<proto::query::EventQueue>> FanOut(std::shared_ptr<proto::query::EventQueue> input,
                                                              size_t capacity, int nWaiting, int nDropping);

// QueryEventFan is the agent's fan-out of its query-event queue to its two
// loops. The metrics loop must see every event, so its output waits; the
// samples loop's output waits too with block-fanout, else it drops.
struct QueryEventFan {
  std::shared_ptr<proto::query::EventQueue> metrics;
  std::shared_ptr<proto::query::EventQueue> samples;
};

// FanOutToLoops is FanOut of `input` to the two loops' outputs.
QueryEventFan FanOutToLoops(std::shared_ptr<proto::query::EventQueue> input, size_t capacity, bool blockSamples);

}  // namespace qb::queryagent
