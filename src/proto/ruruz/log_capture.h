#pragma once
// Test support: the process's log lines, written to a file at DEBUG level
// while a LogCapture lives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace qb::proto::ruruz::testing {

// LogCapture sends the process's log lines to a file at DEBUG level and
// gives the lines written since it was made.
class LogCapture {
 public:
  LogCapture() {
    // One file per test process, removed when the process ends.
    struct File {
      std::string path = ::testing::TempDir() + "/ruruz_log_test_" + std::to_string(::getpid()) + ".log";
      File() { EXPECT_TRUE(log::UseLogfile(path).ok()); }
      ~File() { std::remove(path.c_str()); }
    };
    static const File file;
    path_ = file.path;
    log::SetLevel(log::kDebug);
    start_ = Contents().size();
  }
  ~LogCapture() { log::SetLevel(log::kInfo); }

  std::string Since() const { return Contents().substr(start_); }

 private:
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
  size_t start_ = 0;
};

}  // namespace qb::proto::ruruz::testing
