#include "dbagent/family.h"

#include <chrono>

namespace qb::dbagent {

using core::telemetry::Sample;

namespace {

int64_t Nanos(runtime::Duration d) { return d.count(); }

// Signed figures are multiplied and summed in unsigned arithmetic, so that
// an overflow wraps as the counters' unsigned types do instead of being
// undefined.
int64_t Times(int64_t ns, uint64_t weight) { return static_cast<int64_t>(static_cast<uint64_t>(ns) * weight); }
int64_t Plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

double WholeMicros(int64_t ns) {
  const int64_t micros = ns / 1000;  // toward zero, by intent
  return static_cast<double>(micros);
}
double Value(uint64_t c) { return static_cast<double>(c); }

}  // namespace

void putPoint(Sample& sample, std::string name, double value, uint8_t type) {
  auto [it, fresh] = sample.Points.try_emplace(std::move(name));
  it->second.Name = it->first;
  it->second.Value = value;
  it->second.Type = type;
}

familyStats newFamily() { return familyStats{}; }

void EventFigures::Read(const proto::query::QueryEvent& e, const EventSwitches& sw, uint64_t w) {
  weight = w;
  latencyNs = Nanos(e.Duration());
  durationNs = Times(latencyNs, w);
  lockTimeNs = sw.counted ? Times(Nanos(e.LockTime()), w) : 0;
  affectedRows = e.AffectedRows() * w;
  examinedRows = e.ExaminedRows() * w;
  textLength = sw.countRequestLength ? e.TextLength() * w : 0;
  warnings = 0;
  slow = badIndex = noIndex = false;
  errorCode.clear();
  if (sw.explain) return;
  warnings = e.Warnings() * w;
  slow = e.SlowQueryFlag();
  badIndex = e.BadIndexFlag();
  noIndex = e.NoIndexFlag();
  if (!e.Error().empty()) errorCode = core::telemetry::ScrubMetricNameComponent(e.Error());
}

void familyStats::Add(const EventFigures& e, const EventSwitches& sw) {
  if (sw.counted) {
    ++Count;
    ScaledCount += e.weight;
    Duration = Plus(Duration, e.durationNs);
    LockTime = Plus(LockTime, e.lockTimeNs);
  }
  AffectedRows += e.affectedRows;
  ExaminedRows += e.examinedRows;
  if (sw.countRequestLength) RequestLen += e.textLength;
  if (!sw.explain) {
    Warnings += e.warnings;
    if (e.slow) SlowFlag += e.weight;
    if (e.badIndex) NoGoodIndexFlag += e.weight;
    if (e.noIndex) NoIndexFlag += e.weight;
    if (!e.errorCode.empty()) {
      TotalErrors += e.weight;
      // The per-code counts are 32-bit: their weighted sums wrap there.
      const auto weight = static_cast<uint32_t>(e.weight);
      bool found = false;
      for (errorStat& s : Errors) {
        if (s.code == e.errorCode) {
          s.count += weight;
          found = true;
          break;
        }
      }
      if (!found) Errors.push_back({e.errorCode, weight});
    }
  }
  Quantiles.Insert(static_cast<double>(e.latencyNs));
}

void familyStats::Reset() {
  Count = 0;
  ScaledCount = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  // Like the quantile stream, the error list keeps its room only for a
  // family whose events still bring errors.
  if (Errors.empty()) {
    std::vector<errorStat>().swap(Errors);
  } else {
    Errors.clear();
  }
  Quantiles.Reset();
}

void addSpecimens(std::string_view prefix, bool withProtocol, familyStats& f, Sample& sample,
                  const PointSettings& settings) {
  const std::string& proto = settings.protocolName;
  withProtocol = withProtocol && !proto.empty();
  std::string p(prefix);
  auto put = [&](std::string_view suffix, double v) { putPoint(sample, p + std::string(suffix), v, 'c'); };

  if (f.Count > 0) {
    put(".tput", Value(f.ScaledCount));
    if (f.LockTime != 0) put(".lock_time_us", WholeMicros(f.LockTime));
    put(".time_us", WholeMicros(f.Duration));
    const double q = f.Quantiles.Query(0.99);
    if (q != 0) put(".p99_latency_us", q / 1000);
  }
  if (f.Warnings > 0) put(".warnings.tput", Value(f.Warnings));
  if (f.AffectedRows > 0) put(".affected_rows.tput", Value(f.AffectedRows));
  if (f.ExaminedRows > 0) put(".rows_examined.tput", Value(f.ExaminedRows));
  if (f.RequestLen > 0) put(".sql_bytes", Value(f.RequestLen));
  if (f.NoIndexFlag > 0) put(".no_index.tput", Value(f.NoIndexFlag));
  if (f.NoGoodIndexFlag > 0) put(".no_good_index.tput", Value(f.NoGoodIndexFlag));
  if (f.SlowFlag > 0) put(".slow.tput", Value(f.SlowFlag));
  if (f.TotalErrors > 0) {
    put(".errors.tput", Value(f.TotalErrors));
    if (withProtocol) put(".errors." + proto + ".tput", Value(f.TotalErrors));
  }
  for (const errorStat& s : f.Errors) {
    put(".errors." + s.code + ".tput", Value(s.count));
    if (withProtocol) put(".errors." + proto + "." + s.code + ".tput", Value(s.count));
  }
  f.Reset();
}

}  // namespace qb::dbagent
