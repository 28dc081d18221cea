#pragma once
// Local byte-stream pipes between agents on one host, as Unix-domain stream
// sockets. A pipe is known by its name ("\\.\pipe\" and a scrubbed path),
// which every text about it shows, and lives at a socket file path. Only a
// peer running as root or as our own effective uid is accepted at either end.
// Nothing here logs; every failure comes back as an Error, and the two
// time-outs (of a dial, of an operation past its deadline) answer
// IsTimeout().

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/result.h"
#include "xnet/conn.h"

namespace qb::npipe {

// PipeAddr is a pipe's address: its name, as shown in every text, and the
// socket file it lives at.
struct PipeAddr {
  std::string name;
  std::string path;

  std::string Network() const { return "pipe"; }
  const std::string& String() const { return name; }
};

// PipeConn is one connected end of a pipe, a stream connection. Read and
// Write may run at the same time on different tasks; Close may run at any
// time and wakes both. The end of the stream, the peer's close included, is
// Error::Eof(). Each operation reads its deadline once when it starts; a
// deadline that is not in the future when the operation has to wait (the
// zero time, xnet::kNoDeadline, included) sets no limit.
class PipeConn final : public xnet::Conn {
 public:
  // PipeConn takes ownership of the connected socket `fd`.
  PipeConn(int fd, PipeAddr addr, runtime::Clock& clock = runtime::SystemClock());
  ~PipeConn() override;
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Close shuts the connection down and releases the socket once no
  // operation uses it any more. A second Close fails.
  runtime::Status Close() override;
  // Both ends of a pipe go by the pipe's name.
  std::string LocalAddr() const override { return addr_.name; }
  std::string RemoteAddr() const override { return addr_.name; }
  const PipeAddr& Addr() const { return addr_; }
  // Read returns once some bytes have arrived, the stream has ended, the
  // read deadline has passed or the connection was closed.
  xnet::IoResult Read(void* buf, size_t len) override;
  // Write writes all `len` bytes or fails; n says how many went out.
  xnet::IoResult Write(const void* buf, size_t len) override;
  runtime::Status SetDeadline(runtime::MonoTime t) override;
  runtime::Status SetReadDeadline(runtime::MonoTime t) override;
  runtime::Status SetWriteDeadline(runtime::MonoTime t) override;

 private:
  int Acquire();
  void Release();
  runtime::Status AwaitReady(int fd, short events, std::optional<runtime::MonoTime>& limit, runtime::MonoTime deadline);

  const PipeAddr addr_;
  runtime::Clock& clock_;
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  int busy_ = 0;  // operations using fd_; the last one out closes it after Close
  runtime::MonoTime read_deadline_{};
  runtime::MonoTime write_deadline_{};
};

// DialTimeout connects to the pipe at `addr`, trying again while no server
// listens there (or its backlog is full) until `timeout` has passed:
// "Timed out waiting for pipe '<name>' to come available". A peer of another
// uid is refused at once.
runtime::Result<std::shared_ptr<PipeConn>> DialTimeout(const PipeAddr& addr, runtime::Duration timeout,
                                                       runtime::Clock& clock = runtime::SystemClock());

// PipeListener is the server side of one pipe. One task accepts at a time;
// Close, from any task, ends a waiting accept with "Pipe has been closed.".
class PipeListener {
 public:
  PipeListener(int fd, PipeAddr addr);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Accept waits for the next client; a client of another uid, or one that
  // left before it was taken, is dropped and the wait goes on.
  runtime::Result<std::shared_ptr<PipeConn>> Accept();
  // Close stops accepting for good; closing again succeeds and does nothing.
  runtime::Status Close();
  const PipeAddr& Addr() const { return addr_; }

 private:
  const PipeAddr addr_;
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
  bool accepting_ = false;  // an accept uses fd_; it closes fd_ after Close
};

// Listen creates the socket file at addr.path and listens on it. An existing
// file there is an error ("Address already in use"); a path that cannot hold
// a socket is "Invalid pipe address '<name>'.".
runtime::Result<std::shared_ptr<PipeListener>> Listen(const PipeAddr& addr);

}  // namespace qb::npipe
