#include "common/aggregator/aggregator.h"

#include "checkin/checkin.h"
#include "config/text.h"
#include "core/aggregator/client.h"
#include "log/log.h"
#include "runtime/text.h"

namespace qb::common::aggregator {

namespace agg = core::aggregator;

namespace {

// Probe answers whether a client can be made for `uri` and written to.
runtime::Status Probe(const std::string& uri) {
  auto client = agg::NewClient("auto", uri);
  if (!client) return client.error();
  const xnet::IoResult w = (*client)->Write("", 0);
  (void)(*client)->Close();
  return w.err;
}

}  // namespace

std::optional<std::string> probeAggregatorURIs(const std::vector<std::string>& uris, runtime::Clock& clock) {
  const runtime::MonoTime t0 = clock.Mono();
  for (const std::string& uri : uris) {
    for (;;) {
      const runtime::Status s = Probe(uri);
      // An address may carry a password in a user info, which the error
      // text may quote.
      const std::string shown = config::RedactURLOption(uri);
      if (s.ok()) {
        qb::log::Printf("Using aggregator URI %s", shown);
        return uri;
      }
      if (s.error().code() == runtime::ErrorCode::kSocketTypeNotSupported || clock.Mono() - t0 > kProbeBudget) {
        std::string why = s.error().message();
        if (shown != uri) runtime::ReplaceAll(why, uri, shown);
        qb::log::Printf("Ignoring aggregator URI %s: %s", shown, why);
        break;
      }
      clock.Sleep(kProbeRetry);
    }
  }
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agent,
                      core::telemetry::StatsQueue& stats, core::aggregator::DoneQueue* done,
                      const core::aggregator::SenderOptions& opts) {
  std::shared_ptr<checkin::State> state = checkin::Start(kCheckinName);
  checkin::Run(*state, [&] {
    const std::optional<std::string> uri = probeAggregatorURIs(uris, *opts.clock);
    if (!uri) qb::log::Fatalln("No valid aggregator URIs");
    core::log::Logger& logger = qb::log::StandardWriter();
    if (binary) {
      agg::SendGobsToAggregator(stats, done, *uri, agent, logger, opts);
    } else {
      agg::SendToAggregator(stats, done, *uri, agent, logger, opts);
    }
  });
}

}  // namespace qb::common::aggregator
