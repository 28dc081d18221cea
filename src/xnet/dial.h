#pragma once
// The direct dialer: TCP connections with a dial time-out that covers name
// resolution, TCP keep-alive, and an optional read/write time-out wrapper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/signal.h"
#include "xnet/conn.h"

namespace qb::xnet {

using namespace std::chrono_literals;

// Fixed settings of the agent's connections.
inline constexpr runtime::Duration kDialTimeout = 30s;
inline constexpr runtime::Duration kTLSHandshakeTimeout = 15s;
inline constexpr runtime::Duration kResponseHeaderTimeout = 30s;
inline constexpr runtime::Duration kIdleConnTimeout = 180s;

// RWTimeout is the process-wide read/write time-out in nanoseconds handed to
// every dial; 0 (off) unless changed, which nothing in the agent does.
std::atomic<int64_t>& RWTimeout();

// SplitHostPort splits "host:port" or "[host]:port" (the port not checked);
// errors read "address <a>: missing port in address" and the like.
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// Dial opens a TCP connection to `address` ("host:port"). The name is
// resolved first; its addresses are tried one after another in resolver
// order, all within `dial_timeout`. Closing `cancel` (optional) aborts the
// attempt. Keep-alive probes run every three quarters of the dial time-out.
// A failure writes a debug line and comes back unchanged. With a read/write
// time-out above 1 ns the connection comes back wrapped (see TimeoutConn).
runtime::Result<ConnPtr> Dial(runtime::Signal* cancel, const std::string& network, const std::string& address,
                              runtime::Duration dial_timeout, runtime::Duration rw_timeout);

// TimeoutCapableDialer is the direct dialer: Dial without a cancellation
// signal, with its dial time-out and the current value of the read/write
// time-out it refers to.
class TimeoutCapableDialer final : public Dialer {
 public:
  TimeoutCapableDialer(runtime::Duration dial_timeout, const std::atomic<int64_t>* rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  runtime::Result<ConnPtr> Dial(const std::string& network, const std::string& address) override;

 private:
  runtime::Duration dial_timeout_;
  const std::atomic<int64_t>* rw_timeout_;
};

// TimeoutConn wraps a connection so that each direction's deadline is pushed
// to now + the time-out at most once per uptime second; the first time-out
// closes the connection. The wrapper alone sets deadlines: its Set*Deadline
// calls do nothing. Dropping an unclosed wrapper closes it.
class TimeoutConn final : public Conn {
 public:
  TimeoutConn(ConnPtr conn, std::string head, runtime::Duration rw_timeout);
  ~TimeoutConn() override;

  runtime::Status Close() override;
  std::string LocalAddr() const override;
  IoResult Read(void* buf, size_t n) override;
  std::string RemoteAddr() const override;
  runtime::Status SetDeadline(runtime::MonoTime t) override;
  runtime::Status SetReadDeadline(runtime::MonoTime t) override;
  runtime::Status SetWriteDeadline(runtime::MonoTime t) override;
  IoResult Write(const void* buf, size_t n) override;

  // The label: "{conn:<serial> (<dial time>) addr:<address> tout:<time-out>}".
  const std::string& head() const { return head_; }
  Conn& wrapped() { return *conn_; }

 private:
  IoResult AfterIo(IoResult r, const char* dir);

  ConnPtr conn_;
  std::string head_;
  runtime::Duration rw_timeout_;
  uint32_t uptime_on_rd_deadline_ = 0;
  uint32_t uptime_on_wr_deadline_ = 0;
  std::atomic<uint32_t> closed_{0};
};

// OpenConnections counts wrapped connections neither closed nor timed out.
uint32_t OpenConnections();

}  // namespace qb::xnet
