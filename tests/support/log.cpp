#include "support/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace qb::test {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

LogLines::LogLines(log::LogLevel level) : old_(log::CurrentLevel()) { log::SetLevel(level); }
LogLines::~LogLines() { log::SetLevel(old_); }

std::string LogLines::Take() {
  log::SetLevel(old_);
  return err_.Stop();
}

LogFileCapture::LogFileCapture() {
  struct File {
    std::string path = ::testing::TempDir() + "/qb_log_test_" + std::to_string(::getpid()) + ".log";
    File() { EXPECT_TRUE(log::UseLogfile(path).ok()); }
    ~File() { std::remove(path.c_str()); }
  };
  static const File file;
  path_ = file.path;
  log::SetLevel(log::kDebug);
  start_ = Contents(path_).size();
}

LogFileCapture::~LogFileCapture() { log::SetLevel(log::kInfo); }

std::string LogFileCapture::Since() const { return Contents(path_).substr(start_); }

}  // namespace qb::test
