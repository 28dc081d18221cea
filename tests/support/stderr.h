#pragma once
// Standard-error capture for tests that check what the code logs.

#include <string>

namespace qb::test {

// CaptureStderr sends file descriptor 2, where log lines go, to a temporary
// file from its construction until Stop or its end; Text gives what was
// written so far. Standard error is restored afterwards, so later tests see
// theirs.
class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Text is everything written to standard error since the capture began.
  std::string Text() const;
  // Stop restores standard error and gives the whole capture.
  std::string Stop();

 private:
  void Restore();
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace qb::test
