#pragma once
// A loopback HTTP/1.1 stub for the web API client's tests: it records every
// request as received (the body still compressed) and answers each with the
// raw reply bytes its handler gives. Keep-alive connections are served until
// the client closes them or a reply says "Connection: close".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/signal.h"

namespace qb::test {

// StubRequest is one request as the stub received it.
struct StubRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as it came off the wire

  // Headers named `name` (any case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The first header named `name` (any case); "" when there is none.
  std::string Header(std::string_view name) const;
};

// Gunzip inflates one gzip member; "" with *ok false when `in` is not one.
std::string Gunzip(const std::string& in, bool* ok);

// HttpReply composes a reply with a declared length.
std::string HttpReply(int code, std::string_view reason, std::string_view body, std::string_view extra_headers = "");

// StubServer listens on a loopback port chosen by the kernel and serves each
// connection on a task of its own until it ends.
class StubServer {
 public:
  // Handler gives the raw reply to a request; an empty text leaves the
  // request unanswered until the client gives up or the stub stops.
  using Handler = std::function<std::string(const StubRequest&)>;

  explicit StubServer(Handler handler);
  ~StubServer();

  std::string BaseURL() const;
  int Port() const { return port_; }
  std::vector<StubRequest> Requests();

 private:
  // WaitReadable polls `fd` until it can be read; false when the stub stops
  // or the wait runs out.
  bool WaitReadable(int fd);
  void AcceptLoop();
  // ReadMore appends what the peer sends next; false at its end.
  bool ReadMore(int fd, std::string& buf);
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  runtime::Signal stop_;
  runtime::WaitGroup tasks_;
  std::mutex mu_;
  std::vector<StubRequest> requests_;
};

// LongConfigReply answers a configuration fetch with an object of one long
// value, `total` body bytes in all, declared or chunked; an endless reply
// claims 2^40 bytes or never sends its last chunk, and hangs up after
// `total`. It counts the body bytes it got out before the client stopped
// reading. Serve is a qb::test::Listener handler.
class LongConfigReply {
 public:
  static constexpr std::string_view kPrefix = R"({"tag-blacklist":")";

  LongConfigReply(bool chunked, bool endless, uint64_t total) : chunked_(chunked), endless_(endless), total_(total) {}
  uint64_t sent() const { return sent_.load(); }
  // ValueSize is the length of the one value of a complete reply.
  size_t ValueSize() const { return total_ - kPrefix.size() - 2; }
  void Serve(int fd);

 private:
  const bool chunked_, endless_;
  const uint64_t total_;
  std::atomic<uint64_t> sent_{0};
};

}  // namespace qb::test
