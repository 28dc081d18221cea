#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/fault.h"
#include "runtime/fd.h"
#include "runtime/format.h"
#include "xnet/addr.h"
#include "xnet/dial.h"

namespace qb::core::aggregator {

using runtime::Error;
using runtime::Fd;
using runtime::Result;
using runtime::Status;

namespace {

// OpenSocket opens an unconnected UDP socket of `family` bound to the
// wildcard address on an ephemeral port.
Result<Fd> OpenSocket(const std::string& network, int family) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error("listen " + network + ": socket: " + xnet::ErrnoText(errno));
  sockaddr_storage local{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), len) != 0) {
    return Error("listen " + network + ": bind: " + xnet::ErrnoText(errno));
  }
  return fd;
}

struct Destination {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
};

// Resolve looks the address up once. Plain "udp" prefers an IPv4 address, so
// that a host without IPv6 reaches names that have both.
Result<Destination> Resolve(const std::string& network, const std::string& address) {
  auto hp = xnet::SplitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  // The resolver reads a port text without letters as a number and wraps
  // it (65536 is port 0, where nothing listens); only service names are
  // left to it.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (std::none_of(port.begin(), port.end(), letter)) {
    const std::optional<uint16_t> n = xnet::ParsePort(port);
    if (!n || *n == 0) return Error(runtime::Format("address %s: invalid port %q", address, port));
  }
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host means this machine, as for a listening address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SERVICE ? "unknown port" : gai_strerror(rc);
    return Error("lookup " + (host.empty() ? std::string("localhost") : host) + ": " + why);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr && pick == nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) pick = ai;
  }
  for (const addrinfo* ai = res; ai != nullptr && pick == nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) pick = ai;
  }
  Destination d;
  if (pick != nullptr && pick->ai_addrlen <= sizeof d.addr) {
    std::memcpy(&d.addr, pick->ai_addr, pick->ai_addrlen);
    d.len = pick->ai_addrlen;
  }
  ::freeaddrinfo(res);
  if (d.len == 0) return Error("lookup " + host + ": no suitable address found");
  return d;
}

std::string AddressText(const Destination& d) {
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port;
  if (d.family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&d.addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    port = ntohs(a->sin6_port);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&d.addr);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  port = ntohs(a->sin_port);
  return std::string(ip) + ":" + std::to_string(port);
}

class udpclient final : public Client {
 public:
  udpclient(Fd conn, Destination dst) : conn_(std::move(conn)), dst_(dst), dst_text_(AddressText(dst)) {}

  Status Close() override {
    if (conn_.get() < 0) return Error("close udp " + dst_text_ + ": use of closed network connection");
    const int rc = ::close(conn_.Release());
    if (rc != 0) return Error("close udp " + dst_text_ + ": " + xnet::ErrnoText(errno));
    return {};
  }

  bool IsPacketOriented() const override { return true; }

  void Reset() override {}

  xnet::IoResult Write(const void* buf, size_t n) override {
    if (n == 0) return {};
    if (conn_.get() < 0) return {0, Error("write udp " + dst_text_ + ": use of closed network connection")};
    for (;;) {
      const ssize_t sent = ::sendto(conn_.get(), buf, n, 0, reinterpret_cast<const sockaddr*>(&dst_.addr), dst_.len);
      if (sent >= 0) return {static_cast<size_t>(sent), {}};
      if (errno == EINTR) continue;
      return {0, Error("write udp " + dst_text_ + ": " + xnet::ErrnoText(errno))};
    }
  }

 private:
  Fd conn_;
  Destination dst_;
  std::string dst_text_;
};

}  // namespace

Error ErrSocketTypeNotSupported() {
  return Error(runtime::ErrorCode::kSocketTypeNotSupported, "socket type not supported by OS");
}

Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  const std::string net(network);
  const int family = net == "udp6" ? AF_INET6 : AF_INET;
  auto fd = OpenSocket(net, family);
  if (!fd) return fd.error();
  auto dst = Resolve(net, std::string(address));
  if (!dst) return dst.error();
  if (dst->family() != family) {
    // Only an IPv6 destination needs an IPv6 socket; opening one first would
    // make every client depend on IPv6 being available.
    auto fd6 = OpenSocket(net, AF_INET6);
    if (!fd6) return fd6.error();
    *fd = std::move(*fd6);
  }
  return ClientPtr(new udpclient(std::move(*fd), *dst));
}

Result<ClientPtr> UnixClient(std::string_view /*address*/) { return ErrSocketTypeNotSupported(); }

Result<ClientPtr> NewClient(std::string_view network, std::string_view address) {
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  throw runtime::Fault("unsupported network type: " + std::string(network));
}

}  // namespace qb::core::aggregator
