#pragma once
// The two senders that deliver Samples from the metric-point queue to the
// aggregator: the paced binary sender (binbuf packets spread over the first
// 725 ms of each second) and the text-line sender. Both add to every Sample
// that has points the count point "agents.<agent>.metrics_sent.count".

#include <cstdint>
#include <string>

#include "core/aggregator/client.h"
#include "core/log/log.h"
#include "core/telemetry/telemetry.h"
#include "runtime/chan.h"
#include "runtime/clock.h"

namespace qb::core::aggregator {

// DoneQueue carries the one signal a sender sends as its last act.
using DoneQueue = runtime::Chan<bool>;

// SenderOptions are the senders' sources of time and chance.
struct SenderOptions {
  // Wall time places Samples within their second; monotonic time spaces
  // failure lines and drives the 29 ms ticker.
  runtime::Clock* clock = &runtime::SystemClock();
  // Seeds the paced loop's own random source; 0 seeds it with the clock's
  // wall time in nanoseconds.
  uint64_t seed = 0;
};

// The pacing of the binary sender.
inline constexpr runtime::Duration kPacingTick = std::chrono::milliseconds(29);
// Held Samples leave on ticks from this nanosecond of the second on (exclusive)...
inline constexpr int64_t kReleaseFromNs = 29'000'000;
// ...and everything left goes at the first tick past this one; a Sample that
// arrives at or after it is not held.
inline constexpr int64_t kHoldUntilNs = 725'000'000;
// A failure line is written only when more than this has passed since the last.
inline constexpr runtime::Duration kFailureLineGap = std::chrono::seconds(60);

// SendGobsToAggregator is the binary sender: it makes a client for `address`
// (the process ends through logger.Fatalln when it cannot), runs the paced
// loop until `stats` is closed and drained, closes the client and then sends
// one signal on `done` (when given). A fault closes the client and sends no
// signal.
void SendGobsToAggregator(telemetry::StatsQueue& stats, DoneQueue* done, const std::string& address,
                          const std::string& agent, log::Logger& logger, const SenderOptions& opts = {});

// SendToAggregator is the text-line sender, with the same life as the binary one.
void SendToAggregator(telemetry::StatsQueue& stats, DoneQueue* done, const std::string& address,
                      const std::string& agent, log::Logger& logger, const SenderOptions& opts = {});

// sendGobsToAggregatorPacket is the paced loop over an open client: after a
// random start delay within one tick, a Sample stamped before the current
// second leaves at once; one of the current second that arrives before
// 725 ms is held, and held Samples leave one per tick past 29 ms, all of them
// at the first tick past 725 ms and when the queue closes.
void sendGobsToAggregatorPacket(telemetry::StatsQueue& stats, log::Logger& logger, Client& client,
                                const std::string& agent, const SenderOptions& opts = {});

// sendLinesToAggregator is the text sender's loop over an open client.
void sendLinesToAggregator(telemetry::StatsQueue& stats, log::Logger& logger, Client& client, const std::string& agent,
                           const SenderOptions& opts = {});

// pacingStartDelay is the paced loop's start delay for a seed, in
// [0, kPacingTick); tests use it to know the phase of the ticks.
runtime::Duration pacingStartDelay(uint64_t seed);

}  // namespace qb::core::aggregator
