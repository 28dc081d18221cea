#include "xnet/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/uptime/uptime.h"
#include "log/log.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "xnet/addr.h"

namespace qb::xnet {

using runtime::Duration;
using runtime::Error;
using runtime::Result;
using runtime::Status;
using Steady = std::chrono::steady_clock;

std::atomic<int64_t>& RWTimeout() {
  static std::atomic<int64_t> rw{0};
  return rw;
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto fail = [&](std::string_view why) { return Error("address " + address + ": " + std::string(why)); };
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string::npos) return fail("unexpected '[' in address");
    if (address.find(']', end + 1) != std::string::npos) return fail("unexpected ']' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
  }
  return std::pair{host, address.substr(colon + 1)};
}

namespace {

std::atomic<uint32_t> connection_serial{0};
std::atomic<uint32_t> open_connections{0};

struct Family {
  bool v4 = true, v6 = true;
};

// Resolution runs on a task of its own so that the dial time-out and the
// cancel signal bound it; an abandoned lookup finishes into shared state.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<IP> ips;
};

Result<std::vector<IP>> Resolve(const std::string& host, runtime::Signal* cancel, Steady::time_point deadline) {
  // Looked at before the lookup starts: one that fails fast can be done
  // before the wait below sees the signal, and an already cancelled dial
  // would then report the lookup's outcome instead, as scheduling falls.
  if (cancel && cancel->IsClosed()) return Error("lookup " + host + ": operation was canceled");
  auto lk = std::make_shared<Lookup>();
  runtime::Go("xnet.lookup", [lk, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IP> ips;
    for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        ips.emplace_back(b, b + 4);
      } else if (a->ai_family == AF_INET6) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        ips.emplace_back(b, b + 16);
      }
    }
    if (res) freeaddrinfo(res);
    std::lock_guard<std::mutex> g(lk->mu);
    lk->done = true;
    lk->rc = rc;
    lk->ips = std::move(ips);
    lk->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(lk->mu);
  while (!lk->done) {
    if (cancel && cancel->IsClosed()) return Error("lookup " + host + ": operation was canceled");
    const auto now = Steady::now();
    if (now >= deadline) return TimeoutError("lookup " + host);
    auto until = deadline;
    if (cancel) until = std::min(until, now + std::chrono::milliseconds(50));
    lk->cv.wait_until(g, until);
  }
  if (lk->rc != 0) {
    const char* why = lk->rc == EAI_NONAME ? "no such host" : gai_strerror(lk->rc);
    return Error("lookup " + host + ": " + why);
  }
  if (lk->ips.empty()) return Error("lookup " + host + ": no such host");
  return std::move(lk->ips);
}

// ConnectOne connects to one address before `deadline`.
Result<int> ConnectOne(const IP& ip, uint16_t port, runtime::Signal* cancel, Steady::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.size() == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.data(), 16);
    len = sizeof in6;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error(std::string("socket: ") + ErrnoText(errno));
  auto fail = [fd](std::string msg) {
    close(fd);
    return Error(std::move(msg));
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(std::string("connect: ") + ErrnoText(errno));
  for (;;) {
    if (cancel && cancel->IsClosed()) return fail("operation was canceled");
    const auto now = Steady::now();
    if (now >= deadline) {
      close(fd);
      return TimeoutError();
    }
    auto until = deadline;
    if (cancel) until = std::min(until, now + std::chrono::milliseconds(50));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    if (r < 0 && errno != EINTR) return fail(std::string("poll: ") + ErrnoText(errno));
    if (r > 0) break;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return fail(std::string("connect: ") + ErrnoText(soerr));
  return fd;
}

void SetKeepAlive(int fd, Duration period) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Whole seconds, rounded toward zero like the period itself: 22.5 s
  // probes every 22 s.
  const int secs = static_cast<int>(std::max<int64_t>(1, period.count() / 1'000'000'000));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<ConnPtr> DialPlain(runtime::Signal* cancel, const std::string& network, const std::string& address,
                          Duration dial_timeout) {
  Family fam;
  if (network == "tcp4") {
    fam.v6 = false;
  } else if (network == "tcp6") {
    fam.v4 = false;
  } else if (network != "tcp") {
    return Error("dial " + network + ": unknown network " + network);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return Error("dial " + network + " " + address + ": " + hp.error().message());
  const auto& [host, port_text] = *hp;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (!port_ok || port > 65535)
    return Error("dial " + network + ": lookup " + network + "/" + port_text + ": unknown port");
  const auto start = Steady::now();
  const auto deadline = start + dial_timeout;
  std::vector<IP> ips;
  if (IP ip = ParseIPLiteral(host); !ip.empty()) {
    ips.push_back(std::move(ip));
  } else {
    auto r = Resolve(host.empty() ? "localhost" : host, cancel, deadline);
    if (!r) return r.error().Wrapped("dial " + network + ": ");
    ips = std::move(*r);
  }
  std::vector<IP> usable;
  for (auto& ip : ips) {
    const bool is4 = !To4(ip).empty();
    if ((is4 && fam.v4) || (!is4 && fam.v6)) usable.push_back(is4 ? To4(ip) : ip);
  }
  if (usable.empty()) return Error("dial " + network + " " + address + ": no suitable address found");
  std::optional<Error> first;
  for (size_t i = 0; i < usable.size(); ++i) {
    // Each address gets its share of the time left, at least 2 s, so one
    // address that swallows packets does not use up the whole time-out.
    auto part = deadline;
    const auto now = Steady::now();
    const size_t left_addrs = usable.size() - i;
    if (left_addrs > 1 && now < deadline) {
      const auto share = std::max<Steady::duration>((deadline - now) / left_addrs, std::chrono::seconds(2));
      part = std::min(deadline, now + share);
    }
    TCPAddr ta{usable[i], static_cast<uint16_t>(port)};
    auto fd = ConnectOne(usable[i], static_cast<uint16_t>(port), cancel, part);
    if (fd) {
      SetKeepAlive(*fd, Duration(dial_timeout.count() * 3 / 4));
      return ConnPtr(std::make_unique<SocketConn>(*fd, "tcp"));
    }
    if (!first) first = fd.error().Wrapped("dial " + network + " " + ta.String() + ": ");
    if (cancel && cancel->IsClosed()) break;
    if (Steady::now() >= deadline) break;
  }
  return *first;
}

// DialTimeText is the local time as "20060102150405.99": at most two digits
// of the fraction, truncated, trailing zeros and a bare dot dropped.
std::string DialTimeText(runtime::WallTime t) {
  const auto ns = t.time_since_epoch().count();
  const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  const int centis = static_cast<int>((ns % 1'000'000'000) / 10'000'000);
  tm lt{};
  localtime_r(&secs, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &lt);
  std::string s = buf;
  if (centis != 0) {
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02d", centis);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

uint32_t OpenConnections() { return open_connections.load(); }

Result<ConnPtr> Dial(runtime::Signal* cancel, const std::string& network, const std::string& address,
                     Duration dial_timeout, Duration rw_timeout) {
  auto c = DialPlain(cancel, network, address, dial_timeout);
  if (!c) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", cancel != nullptr, network, address, dial_timeout, rw_timeout,
                c.error());
    return c.error();
  }
  if (rw_timeout <= Duration(1)) return c;
  const uint32_t serial = connection_serial.fetch_add(1) + 1;
  const uint32_t open = open_connections.fetch_add(1) + 1;
  std::string head = runtime::Format("{conn:%d (%s) addr:%s tout:%s}", serial,
                                     DialTimeText(runtime::SystemClock().Now()), address, rw_timeout);
  log::Debugln(head, "dial;", open, "open");
  if (auto* sc = dynamic_cast<SocketConn*>(c->get())) {
    linger lg{1, static_cast<int>(std::max<int64_t>(1, rw_timeout.count() / 1'000'000'000))};
    setsockopt(sc->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  return ConnPtr(std::make_unique<TimeoutConn>(std::move(*c), std::move(head), rw_timeout));
}

Result<ConnPtr> TimeoutCapableDialer::Dial(const std::string& network, const std::string& address) {
  return xnet::Dial(nullptr, network, address, dial_timeout_, Duration(rw_timeout_->load()));
}

TimeoutConn::TimeoutConn(ConnPtr conn, std::string head, Duration rw_timeout)
    : conn_(std::move(conn)), head_(std::move(head)), rw_timeout_(rw_timeout) {}

TimeoutConn::~TimeoutConn() {
  if (closed_.load() == 0) {
    try {
      (void)Close();
    } catch (...) {
      // Reclaiming a forgotten connection must not fail its owner.
    }
  }
}

Status TimeoutConn::Close() {
  if (closed_.exchange(1) == 0) {
    const uint32_t open = open_connections.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  return conn_->Close();
}

std::string TimeoutConn::LocalAddr() const { return conn_->LocalAddr(); }
std::string TimeoutConn::RemoteAddr() const { return conn_->RemoteAddr(); }
Status TimeoutConn::SetDeadline(runtime::MonoTime) { return {}; }
Status TimeoutConn::SetReadDeadline(runtime::MonoTime) { return {}; }
Status TimeoutConn::SetWriteDeadline(runtime::MonoTime) { return {}; }

IoResult TimeoutConn::AfterIo(IoResult r, const char* dir) {
  if (r.ok() || !r.err.error().IsTimeout()) return r;
  if (closed_.exchange(1) == 0) {
    const uint32_t open = open_connections.fetch_sub(1) - 1;
    log::Println(head_, dir, "timeout, closing;", open, "open");
    (void)conn_->Close();
  } else {
    log::Println(head_, dir, "timeout");
  }
  return r;
}

IoResult TimeoutConn::Read(void* buf, size_t n) {
  const uint32_t up = core::uptime::uptimeSeconds();
  if (up != uptime_on_rd_deadline_) {
    uptime_on_rd_deadline_ = up;
    (void)conn_->SetReadDeadline(runtime::SystemClock().Mono() + rw_timeout_);
  }
  return AfterIo(conn_->Read(buf, n), "read");
}

IoResult TimeoutConn::Write(const void* buf, size_t n) {
  const uint32_t up = core::uptime::uptimeSeconds();
  if (up != uptime_on_wr_deadline_) {
    uptime_on_wr_deadline_ = up;
    (void)conn_->SetWriteDeadline(runtime::SystemClock().Mono() + rw_timeout_);
  }
  return AfterIo(conn_->Write(buf, n), "write");
}

}  // namespace qb::xnet
