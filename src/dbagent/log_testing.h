#pragma once
// Test support: the log lines written while a LogLines lives, at DEBUG level.
// Standard error is restored afterwards, so later tests see theirs.

#include <string>

#include "log/log.h"
#include "xnet/stub_testing.h"

namespace qb::dbagent::testing {

struct LogLines {
  LogLines() { log::SetLevel(log::kDebug); }
  ~LogLines() { log::SetLevel(log::kInfo); }
  std::string Text() const { return err.Text(); }
  xnet::testing::CaptureStderr err;
};

}  // namespace qb::dbagent::testing
