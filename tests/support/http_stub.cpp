#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/text.h"
#include "support/loopback.h"

namespace qb::test {
namespace {

constexpr int kPollMs = 50;
constexpr int kMaxPolls = 1200;  // a minute of waiting, at most, per step

}  // namespace

std::vector<std::string> StubRequest::HeaderValues(std::string_view name) const {
  const std::string want = runtime::Lower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (runtime::Lower(k) == want) out.push_back(v);
  }
  return out;
}

std::string StubRequest::Header(std::string_view name) const {
  auto v = HeaderValues(name);
  return v.empty() ? "" : v.front();
}

std::string Gunzip(const std::string& in, bool* ok) {
  *ok = false;
  if (in.size() < 18 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b) {
    return "";
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  *ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

std::string HttpReply(int code, std::string_view reason, std::string_view body, std::string_view extra_headers) {
  return runtime::Format("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s\r\n%s", code, reason, body.size(), extra_headers,
                         body);
}

StubServer::StubServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stub: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  tasks_.Add();
  runtime::Go("stub.accept", [this] {
    AcceptLoop();
    tasks_.Done();
  });
}

StubServer::~StubServer() {
  stop_.Close();
  tasks_.Wait();
  close(listen_fd_);
}

std::string StubServer::BaseURL() const { return runtime::Format("http://127.0.0.1:%d", port_); }

std::vector<StubRequest> StubServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool StubServer::WaitReadable(int fd) {
  for (int i = 0; i < kMaxPolls && !stop_.IsClosed(); ++i) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, kPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

void StubServer::AcceptLoop() {
  while (WaitReadable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    tasks_.Add();
    runtime::Go("stub.conn", [this, fd] {
      Serve(fd);
      close(fd);
      tasks_.Done();
    });
  }
}

bool StubServer::ReadMore(int fd, std::string& buf) {
  if (!WaitReadable(fd)) return false;
  char chunk[8192];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

void StubServer::Serve(int fd) {
  std::string buf;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buf)) return;
    }
    StubRequest req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    size_t length = req.Header("Content-Length").empty() ? 0 : std::stoul(req.Header("Content-Length"));
    while (buf.size() < length) {
      if (!ReadMore(fd, buf)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    std::string reply = handler_(req);
    if (reply.empty()) {
      // Unanswered: hold the connection until the client drops it.
      while (ReadMore(fd, buf)) {
      }
      return;
    }
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    if (reply.find("Connection: close") != std::string::npos) return;
  }
}

void LongConfigReply::Serve(int fd) {
  const std::string head = ReadHead(fd);
  std::string body(ContentLength(head), '\0');
  if (head.empty() || !RecvAll(fd, body.data(), body.size())) return;
  // A small send buffer keeps what is in flight, sent but not read, small
  // when the client's receive buffer is small too.
  const int buffer = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::string reply = "HTTP/1.1 200 OK\r\n";
  if (chunked_) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    reply += runtime::Format("Content-Length: %d\r\n\r\n", endless_ ? uint64_t{1} << 40 : total_);
  }
  if (!runtime::WriteAll(fd, reply)) return;
  constexpr uint64_t kPiece = 64 << 10;
  constexpr std::string_view kClosing = "\"}";
  for (uint64_t off = 0; off < total_;) {
    std::string piece(std::min(kPiece, total_ - off), 'x');
    for (size_t i = 0; i < piece.size(); ++i) {
      const uint64_t at = off + i;
      if (at < kPrefix.size()) piece[i] = kPrefix[at];
      if (at >= total_ - kClosing.size()) piece[i] = kClosing[at - (total_ - kClosing.size())];
    }
    const std::string framed = chunked_ ? runtime::Format("%x\r\n%s\r\n", piece.size(), piece) : piece;
    if (!runtime::WriteAll(fd, framed)) return;
    off += piece.size();
    sent_ += piece.size();
  }
  if (chunked_ && !endless_) (void)runtime::WriteAll(fd, "0\r\n\r\n");
}

}  // namespace qb::test
