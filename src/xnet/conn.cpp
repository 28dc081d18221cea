#include "xnet/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "xnet/addr.h"

namespace qb::xnet {

using runtime::Error;
using runtime::Status;

namespace {

constexpr std::string_view kTimeoutText = "i/o timeout";
constexpr std::string_view kClosedText = "use of closed network connection";

std::string SockaddrText(const sockaddr_storage& ss) {
  TCPAddr a;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    a.ip.assign(b, b + 4);
    a.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
    a.ip.assign(b, b + 16);
    a.port = ntohs(in6.sin6_port);
  } else {
    return "";
  }
  return a.String();
}

int64_t Steady(runtime::MonoTime t) { return t.time_since_epoch().count(); }

int64_t NowSteady() {
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// WaitFor polls `fd` for `events` until the deadline (steady ns, 0 = none).
// Gives 1 when ready, 0 on time-out, -1 with errno on failure.
int WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != 0) {
      const int64_t left = deadline - NowSteady();
      if (left <= 0) return 0;
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1'000'000));
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return r < 0 ? -1 : 1;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || s[1] < 'A' || s[1] > 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error TimeoutError(std::string_view op) {
  std::string m(op);
  if (!m.empty()) m += ": ";
  m += kTimeoutText;
  return Error::TimedOut(std::move(m));
}

SocketConn::SocketConn(int fd, std::string network) : fd_(fd), network_(std::move(network)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(ss);
  len = sizeof ss;
  ss = {};
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(ss);
}

SocketConn::~SocketConn() {
  if (fd_ >= 0) close(fd_);
}

std::string SocketConn::OpText(std::string_view op) const {
  std::string s(op);
  s += " " + network_ + " " + local_ + "->" + remote_;
  return s;
}

Status SocketConn::Close() {
  if (fd_ < 0 || closed_.exchange(true)) return Error(OpText("close") + ": " + std::string(kClosedText));
  // Shut down only: a task blocked in Read or Write wakes, and the descriptor
  // number cannot be reused under it before this object goes.
  shutdown(fd_, SHUT_RDWR);
  return {};
}

int SocketConn::Release() {
  if (closed_.exchange(true)) return -1;
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string SocketConn::LocalAddr() const { return local_; }
std::string SocketConn::RemoteAddr() const { return remote_; }

Status SocketConn::SetDeadline(runtime::MonoTime t) {
  read_deadline_.store(Steady(t));
  write_deadline_.store(Steady(t));
  return {};
}
Status SocketConn::SetReadDeadline(runtime::MonoTime t) {
  read_deadline_.store(Steady(t));
  return {};
}
Status SocketConn::SetWriteDeadline(runtime::MonoTime t) {
  write_deadline_.store(Steady(t));
  return {};
}

IoResult SocketConn::Read(void* buf, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (closed_.load()) return {0, Error(OpText("read") + ": " + std::string(kClosedText))};
    const int w = WaitFor(fd_, POLLIN, read_deadline_.load());
    if (w == 0) return {0, TimeoutError(OpText("read"))};
    if (closed_.load()) return {0, Error(OpText("read") + ": " + std::string(kClosedText))};
    const ssize_t r = recv(fd_, buf, n, MSG_DONTWAIT);
    if (r > 0) return {static_cast<size_t>(r), {}};
    if (r == 0) return {0, Error::Eof()};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {0, Error(OpText("read") + ": " + ErrnoText(errno))};
  }
}

IoResult SocketConn::Write(const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return {done, Error(OpText("write") + ": " + std::string(kClosedText))};
    const ssize_t r = send(fd_, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int w = WaitFor(fd_, POLLOUT, write_deadline_.load());
      if (w == 0) return {done, TimeoutError(OpText("write"))};
      continue;
    }
    return {done, Error(OpText("write") + ": " + ErrnoText(errno))};
  }
  return {done, {}};
}

}  // namespace qb::xnet
