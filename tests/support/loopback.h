#pragma once
// Loopback peers for the network tests: a TCP listener with a handler per
// connection, test-made TLS certificates and a TLS responder, HTTP and SOCKS5
// proxy stubs, and a microsocks SOCKS5 server process.

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/signal.h"

namespace qb::test {

// The agent runs with SIGPIPE ignored, and so do these tests: a stub peer that
// hangs up while the other side writes must give an error, not end the program.
[[maybe_unused]] static const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Listener accepts loopback connections on 127.0.0.1 and runs `handler` for
// each on a task of its own; the socket is closed when the handler returns.
class Listener {
 public:
  using Handler = std::function<void(int fd)>;
  explicit Listener(Handler h);
  ~Listener();
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted();

 private:
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::set<int> open_;
  bool stopping_ = false;
  int accepted_ = 0;
  runtime::WaitGroup wg_;
};

// ReadHeadWith reads a request head (through the blank line) one byte at a
// time from `read_byte`, so nothing after it is taken. "" when the peer goes
// first or ends before the blank line.
std::string ReadHeadWith(const std::function<bool(char*)>& read_byte);
// ReadHead is ReadHeadWith on a socket.
std::string ReadHead(int fd);

// Splice copies bytes both ways between two sockets until either side ends.
void Splice(int a, int b);

// ConnectLoopback is a socket connected to the loopback `port`; -1 when
// nothing listens there.
int ConnectLoopback(uint16_t port);

// BoundLoopbackSocket is a TCP socket bound to a loopback port the kernel
// chose, not listening; *port receives that port.
int BoundLoopbackSocket(uint16_t* port);

// FreePort is a loopback port nothing listens on (just released), for a
// server the test starts on it.
uint16_t FreePort();

// ClosedPort is a loopback port that refuses every connection for the rest of
// the process: its socket stays bound without listening, so no other test
// running meanwhile can start a server there.
uint16_t ClosedPort();

// RecvAll reads exactly n bytes; false when the peer ends first.
bool RecvAll(int fd, void* buf, size_t n);

// Pki is a test-made certificate authority and a server certificate it
// signed for localhost, api.test.invalid and 127.0.0.1.
struct Pki {
  std::string ca_pem, cert_pem, key_pem;
};
Pki MakePki();

// NewServerContext is a TLS server context that presents the server
// certificate of `pki`; the caller frees it.
SSL_CTX* NewServerContext(const Pki& pki);

// ContentLength is the declared body length of a request head, 0 when none.
size_t ContentLength(const std::string& head);

// TlsResponder answers every request on a TLS connection with the reply its
// handler gives for the request's head and body (the whole HTTP response
// text), records both, and counts handshakes that completed.
class TlsResponder {
 public:
  using Handler = std::function<std::string(const std::string& head, const std::string& body)>;
  TlsResponder(const Pki& pki, const std::string& reply);
  TlsResponder(const Pki& pki, Handler handler);
  ~TlsResponder();

  void Serve(int fd);
  int handshakes();
  std::vector<std::string> heads();
  std::vector<std::string> bodies();

 private:
  SSL_CTX* ctx_;
  Handler handler_;
  std::mutex mu_;
  int handshakes_ = 0;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

// HeadRecorder keeps the request heads a stub proxy saw.
class HeadRecorder {
 public:
  void Add(std::string head);
  std::vector<std::string> Heads();

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// ConnectTunnel is an HTTP proxy stub for CONNECT requests: each is recorded
// and tunnelled to the loopback `port` whatever host it names; any other
// request is recorded and answered with `reply`.
Listener::Handler ConnectTunnel(HeadRecorder* rec, uint16_t port, const std::string& reply);

// SocksRelay is a SOCKS5 server stub that asks for no authentication,
// records the bytes of each CONNECT request and joins the client to the
// loopback port that request names (IPv4 destinations only).
class SocksRelay {
 public:
  SocksRelay() : listener_([this](int fd) { Serve(fd); }) {}
  std::string addr() const { return listener_.addr(); }
  std::vector<std::string> Requests();

 private:
  void Serve(int fd);

  std::mutex mu_;
  std::vector<std::string> requests_;
  Listener listener_;  // last: its tasks use the fields above
};

// Microsocks runs /usr/bin/microsocks on a loopback port, with a user and
// password when given.
class Microsocks {
 public:
  static bool Available();

  explicit Microsocks(const std::string& user = "", const std::string& password = "");
  ~Microsocks();
  bool ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace qb::test
