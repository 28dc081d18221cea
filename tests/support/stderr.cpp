#include "support/stderr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qb::test {

CaptureStderr::CaptureStderr() {
  char tmpl[] = "/tmp/qb-test-stderr-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("cannot make a file for standard error");
  path_ = tmpl;
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(fd_, 2);
}

CaptureStderr::~CaptureStderr() {
  Restore();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void CaptureStderr::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

std::string CaptureStderr::Text() const {
  std::fflush(stderr);
  std::ifstream in(path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CaptureStderr::Stop() {
  Restore();
  return Text();
}

}  // namespace qb::test
