#include "dbagent/histogram.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "dbagent/family.h"

namespace qb::dbagent {

namespace {
std::string Padded(const std::string& label, size_t width) {
  return label.size() >= width ? label : std::string(width - label.size(), '0') + label;
}
}  // namespace

double Seconds(runtime::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

band BandOf(runtime::Duration d) {
  return band{0, Seconds(d), std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + "us"};
}

histogram::histogram(int width, const std::string& minUnitStr, std::string maxUnitStr, std::vector<band> bands)
    : bands_(std::move(bands)) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  for (const band& b : bands_) w = std::max(w, b.unitStr.size());
  bands_.push_back(band{0, std::numeric_limits<double>::infinity(), std::move(maxUnitStr)});
  // The last label is never padded; each band's lower label is the one
  // before it.
  std::string lower = Padded(minUnitStr, w);
  names_.reserve(bands_.size());
  for (size_t i = 0; i < bands_.size(); ++i) {
    std::string upper = i + 1 == bands_.size() ? bands_[i].unitStr : Padded(bands_[i].unitStr, w);
    names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = std::move(upper);
  }
}

histogram newHistogram(int width, const std::string& minUnitStr, std::string maxUnitStr, std::vector<band> bands) {
  return histogram(width, minUnitStr, std::move(maxUnitStr), std::move(bands));
}

void histogram::Inc(double seconds) {
  if (!(seconds > 0.000001)) return;
  for (band& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(core::telemetry::Sample& sample) const {
  for (size_t i = 0; i < bands_.size(); ++i) putPoint(sample, names_[i], static_cast<double>(bands_[i].count), 'c');
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

std::vector<band> LatencyBands() {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::vector<band> out;
  for (runtime::Duration d :
       {runtime::Duration(microseconds(100)), runtime::Duration(microseconds(500)), runtime::Duration(milliseconds(1)),
        runtime::Duration(milliseconds(5)), runtime::Duration(milliseconds(10)), runtime::Duration(milliseconds(20)),
        runtime::Duration(milliseconds(40)), runtime::Duration(milliseconds(80)), runtime::Duration(milliseconds(160)),
        runtime::Duration(milliseconds(320)), runtime::Duration(milliseconds(640)), runtime::Duration(seconds(1))}) {
    out.push_back(BandOf(d));
  }
  return out;
}

histogram NewLatencyHistogram() { return newHistogram(9, "0us", "inf", LatencyBands()); }

}  // namespace qb::dbagent
