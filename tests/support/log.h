#pragma once
// Log capture for tests: the lines the code logs at DEBUG level, read from
// standard error or from the process's log file.

#include <string>

#include "log/log.h"
#include "support/stderr.h"

namespace qb::test {

// LogLines sets the log level (DEBUG unless told otherwise) and catches
// standard error, where log lines go, while it lives; Take or its end puts the
// level back to what it was.
class LogLines {
 public:
  explicit LogLines(log::LogLevel level = log::kDebug);
  ~LogLines();
  // Text is what was logged so far.
  std::string Text() const { return err_.Text(); }
  // Take puts the level and standard error back and gives what was logged.
  std::string Take();

 private:
  log::LogLevel old_;
  CaptureStderr err_;
};

// LogFileCapture sends the process's log lines to a log file at DEBUG level
// and gives the lines written since it was made. The file is one per test
// process, removed when the process ends; the level goes back to INFO at its
// end.
class LogFileCapture {
 public:
  LogFileCapture();
  ~LogFileCapture();
  std::string Since() const;

 private:
  std::string path_;
  size_t start_ = 0;
};

}  // namespace qb::test
