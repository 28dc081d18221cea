#pragma once
// Stream connections and the dialers that open them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::xnet {

// IoResult is the outcome of one Read or Write: the bytes moved and, when the
// call stopped short, why. A read at the end of the stream gives n == 0 and
// runtime::Error::Eof(); a write that fails part-way gives the bytes it got out.
struct IoResult {
  size_t n = 0;
  runtime::Status err;
  bool ok() const { return err.ok(); }
};

// kNoDeadline switches a deadline off.
inline constexpr runtime::MonoTime kNoDeadline{};

// TimeoutError is the error of an operation whose deadline passed: code
// kTimedOut (Error::IsTimeout), a text that ends with "i/o timeout".
runtime::Error TimeoutError(std::string_view op = "");

// ErrnoText is the system's text for an error number, in lower case first
// ("connection refused").
std::string ErrnoText(int err);

// Conn is a byte-stream connection. One task may read while another writes;
// Close may be called from any task and wakes a blocked Read or Write.
// Deadlines are points of the steady clock (runtime::SystemClock().Mono()).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual runtime::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // Read reads at least one byte when n > 0, unless it fails.
  virtual IoResult Read(void* buf, size_t n) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual runtime::Status SetDeadline(runtime::MonoTime t) = 0;
  virtual runtime::Status SetReadDeadline(runtime::MonoTime t) = 0;
  virtual runtime::Status SetWriteDeadline(runtime::MonoTime t) = 0;
  // Write writes all n bytes unless it fails.
  virtual IoResult Write(const void* buf, size_t n) = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// SocketConn is a Conn over a connected stream socket that it owns. Close
// shuts the socket down (waking blocked calls); the descriptor itself is
// released when the object goes, or handed away by Release.
class SocketConn : public Conn {
 public:
  // Takes ownership of `fd`, a connected stream socket.
  explicit SocketConn(int fd, std::string network = "tcp");
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  runtime::Status Close() override;
  std::string LocalAddr() const override;
  IoResult Read(void* buf, size_t n) override;
  std::string RemoteAddr() const override;
  runtime::Status SetDeadline(runtime::MonoTime t) override;
  runtime::Status SetReadDeadline(runtime::MonoTime t) override;
  runtime::Status SetWriteDeadline(runtime::MonoTime t) override;
  IoResult Write(const void* buf, size_t n) override;

  int fd() const { return fd_; }
  // Release gives the descriptor to the caller (the connection is then empty
  // and Close does nothing to it); -1 when it was closed already.
  int Release();

 private:
  std::string OpText(std::string_view op) const;

  int fd_;
  std::string network_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};  // steady ns, 0 = none
};

// Dialer opens stream connections: `network` is "tcp", "tcp4" or "tcp6",
// `address` is host, a colon and the port (an IPv6 host in brackets). The
// direct dialer, the SOCKS5 dialer and the per-host bypass dialer are ones.
// Dialers are immutable once built and may be used by many tasks at once.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual runtime::Result<ConnPtr> Dial(const std::string& network, const std::string& address) = 0;
};

}  // namespace qb::xnet
