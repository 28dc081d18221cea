#include "signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "runtime/fault.h"

namespace qb::signals {
namespace {

constexpr int kStandardSignals[] = {SIGINT, SIGTERM};

std::mutex mu;  // guards the pipe's creation
int pipe_read = -1;
int pipe_write = -1;

// OnSignal runs in signal context: one byte to the non-blocking pipe, which
// drops it when the reader is behind.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(pipe_write, &b, 1);
  (void)n;
  errno = saved;
}

void Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw runtime::Fault("HandleStandardSignals: cannot make its pipe");
  pipe_read = fds[0];
  pipe_write = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStandardSignals) ::sigaction(sig, &sa, nullptr);
}

// Next waits for the next delivered signal.
int Next() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipe_read, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw runtime::Fault("HandleStandardSignals: pipe read failed");
    struct pollfd p = {pipe_read, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

}  // namespace

std::string Signal::String() const {
  switch (Number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(Number);
  }
}

void HandleStandardSignals(const Handler& handler) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (pipe_read >= 0) throw runtime::Fault("HandleStandardSignals called twice");
    Install();
  }
  for (;;) handler(Signal{Next()});
}

}  // namespace qb::signals
