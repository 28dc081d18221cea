#include "snifferagent/apitraffic.h"

#include <chrono>

namespace qb::snifferagent {

void GetApiTraffic(StatsQueue& stats, uint64_t host, const std::string& name, core::polytick::TickChan& ticks,
                   checkin::State& state, const std::function<api_client::Stats()>& getStats) {
  using core::telemetry::Specimen;
  const std::string prefix = "agents." + core::telemetry::ScrubMetricNameComponent(name) + ".api.";
  const std::string reqName = prefix + "total.req_count";
  const std::string bytesName = prefix + "total.bytes_sent";
  const std::string allBytes = "agents.all.api.total.bytes_sent";
  const std::string allReqs = "agents.all.api.total.req_count";
  uint64_t lastBytes = 0;
  uint64_t lastReqs = 0;
  while (std::optional<runtime::WallTime> tick = ticks.Recv()) {
    api_client::Stats s = getStats();
    core::telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp =
        static_cast<core::ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    auto put = [&sample](const std::string& n, double v, uint8_t type) { sample.Points[n] = Specimen{n, v, type}; };
    put(reqName, static_cast<double>(s.Requests), 'd');
    put(bytesName, static_cast<double>(s.Bytes), 'd');
    if (s.Bytes > lastBytes) {
      put(allBytes, static_cast<double>(s.Bytes - lastBytes), 'c');
      lastBytes = s.Bytes;
    }
    if (s.Requests > lastReqs) {
      put(allReqs, static_cast<double>(s.Requests - lastReqs), 'c');
      lastReqs = s.Requests;
    }
    for (const auto& [segment, bytes] : s.BytesPerGroup) {
      put(prefix + core::telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes), 'd');
    }
    stats.Send(std::move(sample));
    state.Ok();
  }
}

}  // namespace qb::snifferagent
