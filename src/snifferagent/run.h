#pragma once
// The agent run: the instance lock, the shared ticker, the announcements to
// the web API, every queue and worker of the pipeline, one sniffer per
// capture device (or one over a capture file), and the ordered shutdown once
// the capture on the main task returns.
#include <memory>
#include <string>

#include "proto/query/event_queue.h"
#include "proto/tcp/sniffer/handler.h"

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

}  // namespace qb::snifferagent
