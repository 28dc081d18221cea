#include "dbagent/family.h"

#include <chrono>

namespace qb::dbagent {

using core::telemetry::Sample;

namespace {

int64_t Nanos(runtime::Duration d) { return d.count(); }

// Products wrap as the counters' unsigned types do; signed sums are
// multiplied in unsigned arithmetic so an overflow wraps instead of being
// undefined.
double Scaled(uint64_t c, int64_t m) { return static_cast<double>(c * static_cast<uint64_t>(m)); }
double ScaledMicros(int64_t ns, int64_t m) {
  const auto product = static_cast<int64_t>(static_cast<uint64_t>(ns) * static_cast<uint64_t>(m));
  const int64_t wholeMicros = product / 1000;  // toward zero, by intent
  return static_cast<double>(wholeMicros);
}
double ScaledErrors(uint32_t c, int64_t m) { return static_cast<double>(c * static_cast<uint32_t>(m)); }

}  // namespace

void putPoint(Sample& sample, std::string name, double value, uint8_t type) {
  auto [it, fresh] = sample.Points.try_emplace(std::move(name));
  it->second.Name = it->first;
  it->second.Value = value;
  it->second.Type = type;
}

familyStats newFamily() { return familyStats{}; }

void EventFigures::Read(const proto::query::QueryEvent& e, const EventSwitches& sw) {
  durationNs = Nanos(e.Duration());
  lockTimeNs = sw.counted ? Nanos(e.LockTime()) : 0;
  affectedRows = e.AffectedRows();
  examinedRows = e.ExaminedRows();
  textLength = sw.countRequestLength ? e.TextLength() : 0;
  warnings = 0;
  slow = badIndex = noIndex = false;
  errorCode.clear();
  if (sw.explain) return;
  warnings = e.Warnings();
  slow = e.SlowQueryFlag();
  badIndex = e.BadIndexFlag();
  noIndex = e.NoIndexFlag();
  if (!e.Error().empty()) errorCode = core::telemetry::ScrubMetricNameComponent(e.Error());
}

void familyStats::Add(const EventFigures& e, const EventSwitches& sw) {
  if (sw.counted) {
    ++Count;
    Duration = static_cast<int64_t>(static_cast<uint64_t>(Duration) + static_cast<uint64_t>(e.durationNs));
    LockTime = static_cast<int64_t>(static_cast<uint64_t>(LockTime) + static_cast<uint64_t>(e.lockTimeNs));
  }
  AffectedRows += e.affectedRows;
  ExaminedRows += e.examinedRows;
  if (sw.countRequestLength) RequestLen += e.textLength;
  if (!sw.explain) {
    Warnings += e.warnings;
    if (e.slow) ++SlowFlag;
    if (e.badIndex) ++NoGoodIndexFlag;
    if (e.noIndex) ++NoIndexFlag;
    if (!e.errorCode.empty()) {
      ++TotalErrors;
      bool found = false;
      for (errorStat& s : Errors) {
        if (s.code == e.errorCode) {
          ++s.count;
          found = true;
          break;
        }
      }
      if (!found) Errors.push_back({e.errorCode, 1});
    }
  }
  Quantiles.Insert(static_cast<double>(e.durationNs));
}

void familyStats::Reset() {
  Count = 0;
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
  const int64_t m = settings.statsMultiplier;
  const std::string& proto = settings.protocolName;
  withProtocol = withProtocol && !proto.empty();
  std::string p(prefix);
  auto put = [&](std::string_view suffix, double v) { putPoint(sample, p + std::string(suffix), v, 'c'); };

  if (f.Count > 0) {
    put(".tput", Scaled(f.Count, m));
    if (f.LockTime != 0) put(".lock_time_us", ScaledMicros(f.LockTime, m));
    put(".time_us", ScaledMicros(f.Duration, m));
    const double q = f.Quantiles.Query(0.99);
    if (q != 0) put(".p99_latency_us", q / 1000);
  }
  if (f.Warnings > 0) put(".warnings.tput", Scaled(f.Warnings, m));
  if (f.AffectedRows > 0) put(".affected_rows.tput", Scaled(f.AffectedRows, m));
  if (f.ExaminedRows > 0) put(".rows_examined.tput", Scaled(f.ExaminedRows, m));
  if (f.RequestLen > 0) put(".sql_bytes", Scaled(f.RequestLen, m));
  if (f.NoIndexFlag > 0) put(".no_index.tput", Scaled(f.NoIndexFlag, m));
  if (f.NoGoodIndexFlag > 0) put(".no_good_index.tput", Scaled(f.NoGoodIndexFlag, m));
  if (f.SlowFlag > 0) put(".slow.tput", Scaled(f.SlowFlag, m));
  if (f.TotalErrors > 0) {
    put(".errors.tput", Scaled(f.TotalErrors, m));
    if (withProtocol) put(".errors." + proto + ".tput", Scaled(f.TotalErrors, m));
  }
  for (const errorStat& s : f.Errors) {
    put(".errors." + s.code + ".tput", ScaledErrors(s.count, m));
    if (withProtocol) put(".errors." + proto + "." + s.code + ".tput", ScaledErrors(s.count, m));
  }
  f.Reset();
}

}  // namespace qb::dbagent
