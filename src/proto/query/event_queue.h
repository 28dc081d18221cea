#pragma once
// The query-event queue: what a decoder sends its events on, and what the
// fan-out gives each of its readers.

#include <chrono>
#include <cstddef>

#include "proto/query/query_event.h"
#include "runtime/chan.h"

namespace qb::proto::query {

using EventQueue = runtime::Chan<QueryEventPtr>;

// Capacity of a query-event queue.
inline constexpr size_t kQueryEventsCapacity = 1024;

// The query-event queues hand their events over in runs: their readers are
// faster than the decoder, and waking one for every few events costs more
// than the events. An event waits at most the linger for its run.
inline constexpr runtime::ChanRuns kQueryEventRuns{kQueryEventsCapacity / 2, std::chrono::milliseconds(1)};

}  // namespace qb::proto::query
