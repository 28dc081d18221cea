#pragma once
// Test support: a loopback UDP listener and a decoder of both datagram forms,
// written from docs/aggregator-wire.md alone (it shares nothing with the
// encoders it checks).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::aggregator::testing {

// Listener is a UDP socket on 127.0.0.1 and an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Recv waits up to `ms` real milliseconds for one datagram.
  std::optional<std::string> Recv(int ms = 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Drain takes every datagram already queued.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Recv(0)) out.push_back(std::move(*d));
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Point {
  uint64_t host = 0;
  uint32_t ts = 0;  // binbuf only
  std::string name;
  double value = 0;
  char type = 0;
};

inline uint64_t GetBE(const std::string& d, size_t at, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

// DecodeBinbuf reads one binbuf packet; nothing when its lengths disagree.
inline std::optional<std::vector<Point>> DecodeBinbuf(const std::string& d) {
  if (d.size() < 16 || GetBE(d, 0, 2) != d.size()) return std::nullopt;
  const uint64_t k = GetBE(d, 2, 2);
  const uint64_t host = GetBE(d, 4, 8);
  const uint32_t ts = static_cast<uint32_t>(GetBE(d, 12, 4));
  std::vector<Point> out;
  size_t at = 16;
  for (uint64_t i = 0; i < k; ++i) {
    if (at + 10 > d.size()) return std::nullopt;
    Point p;
    p.host = host;
    p.ts = ts;
    const uint64_t bits = GetBE(d, at, 8);
    std::memcpy(&p.value, &bits, 8);
    p.type = d[at + 8];
    const size_t n = static_cast<unsigned char>(d[at + 9]);
    if (at + 10 + n > d.size()) return std::nullopt;
    p.name = d.substr(at + 10, n);
    at += 10 + n;
    out.push_back(std::move(p));
  }
  if (at != d.size()) return std::nullopt;
  return out;
}

// DecodeText reads one text datagram; nothing when a line is malformed.
inline std::optional<std::vector<Point>> DecodeText(std::string d) {
  if (!d.empty() && d.back() == '\n') d.pop_back();
  std::vector<Point> out;
  size_t start = 0;
  while (start <= d.size()) {
    size_t end = d.find('\n', start);
    if (end == std::string::npos) end = d.size();
    const std::string line = d.substr(start, end - start);
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      const size_t sp = line.find(' ', s);
      f.push_back(line.substr(s, sp == std::string::npos ? std::string::npos : sp - s));
      if (sp == std::string::npos) break;
      s = sp + 1;
    }
    if (f.size() != 3 && f.size() != 4) return std::nullopt;
    Point p;
    size_t i = 0;
    if (f.size() == 4) p.host = std::stoull(f[i++]);
    p.name = f[i++];
    std::string value = f[i++];
    if (f[i].size() != 1) return std::nullopt;
    p.type = f[i][0];
    if (p.type == 't') {
      if (value.size() < 2 || value.substr(value.size() - 2) != "us") return std::nullopt;
      value.resize(value.size() - 2);
    }
    // Positional digits only: an exponent is a format error.
    if (value != "NaN" && value != "+Inf" && value != "-Inf" &&
        value.find_first_not_of("-.0123456789") != std::string::npos) {
      return std::nullopt;
    }
    char* stop = nullptr;
    p.value = std::strtod(value.c_str(), &stop);
    if (value.empty() || stop != value.c_str() + value.size()) return std::nullopt;
    if (p.type == 't') p.value *= 1000;
    out.push_back(std::move(p));
    start = end + 1;
  }
  return out;
}

}  // namespace qb::core::aggregator::testing
