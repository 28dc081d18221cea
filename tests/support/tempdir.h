#pragma once
// Scratch directories for tests.

#include <string>
#include <string_view>

namespace qb::test {

// TempDir is a fresh directory /tmp/<prefix>.XXXXXX, removed with all it
// holds when it goes. A directory that cannot be made throws, and one that
// cannot be removed is a failure, of the test that asked for it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Write puts `content` into the file `name` of the directory and gives its
  // path.
  std::string Write(const std::string& name, const std::string& content) const;

  const std::string path;
};

}  // namespace qb::test
