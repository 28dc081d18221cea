#pragma once
// A local time zone of the test's choosing.

#include <optional>
#include <string>

namespace qb::test {

// TimeZone sets TZ (and the C library's idea of the local zone) for as long
// as it lives; the zone before it, or none, comes back at its end.
class TimeZone {
 public:
  explicit TimeZone(const std::string& tz);
  ~TimeZone();
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace qb::test
