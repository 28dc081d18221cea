#include "npipe/npipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/format.h"

namespace qb::npipe {

using runtime::Duration;
using runtime::Error;
using runtime::MonoTime;
using runtime::Result;
using runtime::Status;
using xnet::IoResult;

namespace {

// ErrnoError is the system's text for a failed call; a call that failed
// without an error number reports an invalid argument.
Error ErrnoError(int e) { return Error(xnet::ErrnoText(e == 0 ? EINVAL : e)); }

Error BadAddr(const PipeAddr& addr) { return Error(runtime::Format("Invalid pipe address '%s'.", addr.name)); }

Error DialTimedOut(const PipeAddr& addr) {
  return Error::TimedOut(runtime::Format("Timed out waiting for pipe '%s' to come available", addr.name));
}

Error IoTimedOut(const PipeAddr& addr) {
  return Error::TimedOut(runtime::Format("Pipe IO timed out waiting for '%s'", addr.name));
}

// A peer that closed or reset its end has ended the stream.
bool PeerGone(int e) { return e == EPIPE || e == ECONNRESET; }

// SocketAddress fills `sa` with the socket file path of `addr`.
Status SocketAddress(const PipeAddr& addr, sockaddr_un& sa, socklen_t& len) {
  if (addr.path.empty() || addr.path.find('\0') != std::string::npos) return ErrnoError(EINVAL);
  std::memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  if (addr.path.size() >= sizeof(sa.sun_path)) return BadAddr(addr);
  std::memcpy(sa.sun_path, addr.path.data(), addr.path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.path.size() + 1);
  return {};
}

// CheckPeer accepts a peer process running as root or as our effective uid:
// anyone else could pose as the agent at the other end.
Status CheckPeer(int fd, const PipeAddr& addr) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return ErrnoError(errno);
  if (cred.uid == 0 || cred.uid == geteuid()) return {};
  return Error(runtime::Format("Pipe '%s' refused: peer uid %d is neither 0 nor %d", addr.name,
                               static_cast<uint64_t>(cred.uid), static_cast<uint64_t>(geteuid())));
}

// Attempt is one connect to the socket file. `retry` tells whether the
// failure may go away by itself (no server yet, a stale file, a full backlog).
Result<std::shared_ptr<PipeConn>> Attempt(const PipeAddr& addr, runtime::Clock& clock, bool& retry) {
  retry = false;
  sockaddr_un sa;
  socklen_t len = 0;
  if (Status s = SocketAddress(addr, sa, len); !s) return s.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    retry = e == ENOENT || e == ECONNREFUSED || e == EAGAIN;
    if (e == ENOTDIR || e == ENAMETOOLONG) return BadAddr(addr);
    return ErrnoError(e);
  }
  if (Status s = CheckPeer(fd, addr); !s) {
    close(fd);
    return s.error();
  }
  return std::make_shared<PipeConn>(fd, addr, clock);
}

int PollTimeoutMs(Duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- PipeConn

PipeConn::PipeConn(int fd, PipeAddr addr, runtime::Clock& clock) : addr_(std::move(addr)), clock_(clock), fd_(fd) {}

PipeConn::~PipeConn() {
  if (fd_ >= 0) close(fd_);
}

int PipeConn::Acquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return -1;
  ++busy_;
  return fd_;
}

void PipeConn::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--busy_ == 0 && closed_ && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

Status PipeConn::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrnoError(EBADF);
  closed_ = true;
  // shutdown wakes a read or write blocked on the socket; the descriptor is
  // released only when nothing uses it any more, so it cannot be reused
  // under a running operation.
  shutdown(fd_, SHUT_RDWR);
  if (busy_ == 0) {
    close(fd_);
    fd_ = -1;
  }
  return {};
}

Status PipeConn::SetDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
  return {};
}

Status PipeConn::SetReadDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  read_deadline_ = t;
  return {};
}

Status PipeConn::SetWriteDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  write_deadline_ = t;
  return {};
}

// AwaitReady waits until `fd` is ready for `events`. The first wait of an
// operation fixes its limit: the deadline when it lies in the future, none
// otherwise.
Status PipeConn::AwaitReady(int fd, short events, std::optional<MonoTime>& limit, MonoTime deadline) {
  static const MonoTime kNoLimit = MonoTime::max();
  if (!limit) limit = deadline > clock_.Mono() ? deadline : kNoLimit;
  for (;;) {
    int timeout = -1;
    if (*limit != kNoLimit) {
      Duration left = *limit - clock_.Mono();
      if (left <= Duration::zero()) return IoTimedOut(addr_);
      timeout = PollTimeoutMs(left);
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return ErrnoError(errno);
  }
}

IoResult PipeConn::Read(void* buf, size_t len) {
  MonoTime deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadline = read_deadline_;
  }
  int fd = Acquire();
  if (fd < 0) return {0, ErrnoError(EBADF)};
  IoResult r;
  std::optional<MonoTime> limit;
  for (;;) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n > 0 || (n == 0 && len == 0)) {
      r.n = static_cast<size_t>(n);
      break;
    }
    if (n == 0 || PeerGone(errno)) {
      r.err = Error::Eof();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = ErrnoError(errno);
      break;
    }
    if (Status s = AwaitReady(fd, POLLIN, limit, deadline); !s) {
      r.err = s;
      break;
    }
  }
  Release();
  return r;
}

IoResult PipeConn::Write(const void* buf, size_t len) {
  MonoTime deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    deadline = write_deadline_;
  }
  int fd = Acquire();
  if (fd < 0) return {0, ErrnoError(EBADF)};
  IoResult r;
  std::optional<MonoTime> limit;
  const char* p = static_cast<const char*>(buf);
  while (r.n < len) {
    ssize_t n = send(fd, p + r.n, len - r.n, MSG_NOSIGNAL);
    if (n >= 0) {
      r.n += static_cast<size_t>(n);
      continue;
    }
    if (PeerGone(errno)) {
      r.err = Error::Eof();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.err = ErrnoError(errno);
      break;
    }
    if (Status s = AwaitReady(fd, POLLOUT, limit, deadline); !s) {
      r.err = s;
      break;
    }
  }
  Release();
  return r;
}

// ---- Dialling

Result<std::shared_ptr<PipeConn>> DialTimeout(const PipeAddr& addr, Duration timeout, runtime::Clock& clock) {
  using std::chrono::milliseconds;
  const runtime::MonoTime deadline = clock.Mono() + timeout;
  for (;;) {
    if (clock.Mono() >= deadline) return DialTimedOut(addr);
    bool retry = false;
    Result<std::shared_ptr<PipeConn>> conn = Attempt(addr, clock, retry);
    if (conn.ok() || !retry) return conn;
    // Look for the server again in 100 ms, or just before the deadline for
    // a last try.
    const runtime::MonoTime now = clock.Mono();
    if (deadline - now > milliseconds(100)) {
      clock.SleepUntil(now + milliseconds(100));
    } else if (deadline - now > milliseconds(1)) {
      clock.SleepUntil(deadline - milliseconds(1));
    }
  }
}

// ---- Listening

PipeListener::PipeListener(int fd, PipeAddr addr) : addr_(std::move(addr)), fd_(fd) {}

PipeListener::~PipeListener() {
  if (fd_ >= 0) close(fd_);
}

Result<std::shared_ptr<PipeListener>> Listen(const PipeAddr& addr) {
  sockaddr_un sa;
  socklen_t len = 0;
  if (Status s = SocketAddress(addr, sa, len); !s) return s.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) return BadAddr(addr);
    return ErrnoError(e);
  }
  return std::make_shared<PipeListener>(fd, addr);
}

Result<std::shared_ptr<PipeConn>> PipeListener::Accept() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || accepting_) return ErrnoError(EINVAL);
    accepting_ = true;
    fd = fd_;
  }
  Result<std::shared_ptr<PipeConn>> r = ErrnoError(EINVAL);
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed = closed_;
    }
    if (closed) {
      if (c >= 0) close(c);
      r = Error("Pipe has been closed.");
      break;
    }
    if (c >= 0) {
      if (CheckPeer(c, addr_)) {
        r = std::make_shared<PipeConn>(c, addr_);
        break;
      }
      close(c);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r = ErrnoError(errno);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      r = ErrnoError(errno);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  accepting_ = false;
  if (closed_ && fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  return r;
}

Status PipeListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // shutdown wakes a waiting accept; it closes the socket on its way out.
  shutdown(fd_, SHUT_RDWR);
  if (!accepting_) {
    close(fd_);
    fd_ = -1;
  }
  return {};
}

}  // namespace qb::npipe
