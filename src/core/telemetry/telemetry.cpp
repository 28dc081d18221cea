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

// Both scrubbers write into storage sized for the whole input and cut it to
// what was written: they run for several names of every query event.
std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out(text.size(), '\0');
  char* const begin = out.data();
  char* w = begin;
  for (char ch : text) {
    if (ch >= 'A' && ch <= 'Z') {
      *w++ = static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?') {
      *w++ = ch;
    } else if (w != begin && w[-1] != '_') {
      *w++ = '_';
    }
  }
  out.resize(static_cast<size_t>(w - begin));
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out(text.size(), '\0');
  char* const begin = out.data();
  char* w = begin;
  bool in_digits = false;
  for (char ch : text) {
    bool digit = ch >= '0' && ch <= '9';
    if (!digit) {
      *w++ = ch;
    } else if (!in_digits) {
      *w++ = '?';
    }
    in_digits = digit;
  }
  out.resize(static_cast<size_t>(w - begin));
  return out;
}

}  // namespace qb::core::telemetry
