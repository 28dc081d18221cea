#include "support/timezone.h"

#include <stdlib.h>

#include <ctime>

namespace qb::test {

TimeZone::TimeZone(const std::string& tz) {
  if (const char* old = ::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

TimeZone::~TimeZone() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace qb::test
