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

// AddError counts an event of the scrubbed error code, standing for `weight`
// events.
void AddError(familyStats& f, const std::string& code, uint64_t weight) {
  f.TotalErrors += weight;
  // The per-code counts are 32-bit: their weighted sums wrap there.
  const auto count = static_cast<uint32_t>(weight);
  for (errorStat& s : f.Errors) {
    if (s.code == code) {
      s.count += count;
      return;
    }
  }
  f.Errors.push_back({code, count});
}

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
  familyStats* self = this;
  addToEach({&self, 1}, e, sw);
}

// The event's figures are taken into locals first: to the compiler, any
// store into a family's counters could change them, so they would be read
// again for every family. Warnings, flags and errors are rare, so an event
// without any skips their counters instead of adding zeros to them.
void addToEach(std::span<familyStats* const> families, const EventFigures& e, const EventSwitches& sw) {
  const bool counted = sw.counted;
  const bool countRequestLength = sw.countRequestLength;
  const uint64_t weight = e.weight;
  const int64_t durationNs = e.durationNs;
  const int64_t lockTimeNs = e.lockTimeNs;
  const uint64_t affectedRows = e.affectedRows;
  const uint64_t examinedRows = e.examinedRows;
  const uint64_t textLength = e.textLength;
  const uint64_t warnings = e.warnings;
  const uint64_t slow = e.slow ? weight : 0;
  const uint64_t badIndex = e.badIndex ? weight : 0;
  const uint64_t noIndex = e.noIndex ? weight : 0;
  const bool error = !e.errorCode.empty();
  const bool flagged = !sw.explain && ((warnings | slow | badIndex | noIndex) != 0 || error);
  const auto latency = static_cast<double>(e.latencyNs);
  for (familyStats* f : families) {
    if (counted) {
      ++f->Count;
      f->ScaledCount += weight;
      f->Duration = Plus(f->Duration, durationNs);
      f->LockTime = Plus(f->LockTime, lockTimeNs);
    }
    f->AffectedRows += affectedRows;
    f->ExaminedRows += examinedRows;
    if (countRequestLength) f->RequestLen += textLength;
    if (flagged) {
      f->Warnings += warnings;
      f->SlowFlag += slow;
      f->NoGoodIndexFlag += badIndex;
      f->NoIndexFlag += noIndex;
      if (error) AddError(*f, e.errorCode, weight);
    }
    f->Quantiles.Insert(latency);
  }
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
