#pragma once
// A disk that fills up, played in a child process: the tests of the writers
// that must survive one run their writes there under a file-size limit.

#include <sys/resource.h>

#include <functional>
#include <string>

namespace qb::test {

// ChildRun is how a child of RunInChild ended: its exit status (-1 when it
// did not exit) and everything it wrote to standard error.
struct ChildRun {
  int status = -1;
  std::string stderrText;
};

// RunInChild runs `body` in a forked child whose standard error goes to a
// pipe and which ignores SIGXFSZ, so that a write past a file-size limit
// fails with EFBIG instead of ending it; the child exits with what `body`
// returns. `body` must not return through a test assertion: it reports by its
// result.
ChildRun RunInChild(const std::function<int()>& body);

// FileSizeLimit holds the process's file-size limit at `bytes` from
// construction until Lift or its end (in the child of RunInChild); Held
// tells whether the limit could be set.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Held() const { return held_; }
  void Lift();

 private:
  rlimit saved_{};
  bool held_ = false;
};

}  // namespace qb::test
