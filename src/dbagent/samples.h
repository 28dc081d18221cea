#pragma once
// The samples loop: for each query event it queues the digest of a family
// new to it for upload (with a query-log row), runs the sampling filter
// chain and offers a selected event as a QuerySample to the local metrics
// agent's queue. Every outcome goes to the sample-outcome tracker.

#include <cstdint>
#include <string>

#include "api-client/records.h"
#include "dbagent/csv.h"
#include "dbagent/options.h"
#include "proto/query/event_queue.h"
#include "proto/query/query_event.h"
#include "queries/queries.h"
#include "queryagent/filter/filter.h"
#include "runtime/chan.h"
#include "runtime/clock.h"

namespace qb::dbagent {

// SampleDigestState is one outcome of the samples loop; one event can give
// several. The values are the tracker's counter indexes.
enum class SampleDigestState : uint8_t {
  kSampleSent = 0,
  kSampleFailedSend = 1,
  kSampleAudit = 2,
  kSampleImportant = 3,
  kSampleRateLimited = 4,
  kSampleDropped = 5,
  kDigestSent = 6,
  kDigestDiscarded = 7,
};
using StateQueue = runtime::Chan<SampleDigestState>;

// SampleEnv is what the loop reads besides its queues; the defaults are the
// process's own.
struct SampleEnv {
  runtime::Clock* clock = &runtime::SystemClock();  // the filters' "now"
  queryagent::filter::Uniform* uniform = &queryagent::filter::ProcessUniform();
  const Options* opts = &Opts();
  CsvWriter* queryLog = nullptr;  // the open query log, when there is one
};

// NewSamplingChain builds the chain afresh from the options: eligibility,
// slow queries, probability, errors and rate limit, then the option
// setup's extra filters, drop-unsampled and the pattern filter.
queryagent::filter::FilterChain NewSamplingChain(const Options& opts, queryagent::filter::Uniform& uniform);

// SampleStats handles events until `events` is closed. Without `samples`
// (sampling disabled) only digests are queued; without `states` the
// outcomes are not reported.
void SampleStats(proto::query::EventQueue& events, queries::DigestQueue& queue, api_client::SampleQueue* samples,
                 StateQueue* states, const SampleEnv& env = {});

// logQuery appends the event's row to the query log under its lock; a
// write error is a debug line.
void logQuery(const proto::query::QueryEvent& ev, CsvWriter& writer);

// QueryLogTime is a capture time in the host's zone as the query log writes
// it: "2024-03-01 13:00:05.5 +0100 CET".
std::string QueryLogTime(runtime::WallTime t);

}  // namespace qb::dbagent
