#include "core/telemetry/telemetry.h"

namespace qb::core::telemetry {

std::vector<Observation> GetObservations(const Sample& s) {
  std::vector<Observation> out;
  out.reserve(s.Points.size());
  for (const auto& [key, p] : s.Points) {
    out.push_back(Observation{s.Host, p.Name, p.Value, p.Type, s.Timestamp, 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?') {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char ch : text) {
    bool digit = ch >= '0' && ch <= '9';
    if (!digit) {
      out.push_back(ch);
    } else if (!in_digits) {
      out.push_back('?');
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace qb::core::telemetry
