#pragma once
// The agent run: the instance lock, the shared ticker, the announcements to
// the web API, every queue and worker of the pipeline, one sniffer per
// capture device (or one over a capture file), and the ordered shutdown once
// the capture on the main task returns.
#include <memory>
#include <string>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "dbagent/csv.h"
#include "dbagent/samples.h"
#include "proto/query/event_queue.h"
#include "proto/tcp/sniffer/handler.h"
#include "queries/queries.h"
#include "runtime/signal.h"

namespace qb::snifferagent {

// QueryEvents is the queue every connection's decoder writes to, of
// kQueryEventsCapacity. It exists before the program entry runs.
std::shared_ptr<proto::query::EventQueue> QueryEvents();

// RunSnifferAgent runs the agent on the main task once ConfigInit has
// returned, and returns after the ordered shutdown (or ends the process
// itself). `synLatency` asks for SYN-to-response latencies, which this
// agent does not measure; it must be false.
void RunSnifferAgent(const std::string& buildInfo, bool synLatency,
                     const proto::tcp::sniffer::TcpConnectionHandlerFactory& factory);

// SamplesLoopIO is what the samples loop's worker reads and writes.
struct SamplesLoopIO {
  std::shared_ptr<core::polytick::Ticker> ticker;  // the digest uploader ticks on "DigestQueue"
  std::shared_ptr<proto::query::EventQueue> events;
  std::shared_ptr<api_client::SampleQueue> samples;  // absent with disable-sampling
  std::shared_ptr<dbagent::StateQueue> outcomes;
  std::shared_ptr<dbagent::CsvWriter> queryLog;  // absent without a query log
  std::shared_ptr<runtime::Signal> quit;         // closed once the events have ended
  queries::DigestQueueConfig digests;
  std::shared_ptr<queries::ApiClient> digestApi;
};

// SamplesLoop is one run of the samples loop's worker, until its events end
// or it faults. It checks in as "SampleStats": "Started" on entry and
// "Exited" on every way out, so that a fault, which the supervisor answers
// with a new run, shows as an exit too.
void SamplesLoop(const SamplesLoopIO& io);

}  // namespace qb::snifferagent
