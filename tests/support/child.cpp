#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qb::test {

ChildRun RunInChild(const std::function<int()>& body) {
  ChildRun run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return run;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return run;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::dup2(pipeFds[1], STDERR_FILENO) < 0) ::_exit(125);
    std::signal(SIGXFSZ, SIG_IGN);
    ::_exit(body());
  }
  ::close(pipeFds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      run.stderrText.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
  const rlimit small{bytes, saved_.rlim_max};
  held_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

void FileSizeLimit::Lift() {
  if (held_) ::setrlimit(RLIMIT_FSIZE, &saved_);
  held_ = false;
}

}  // namespace qb::test
