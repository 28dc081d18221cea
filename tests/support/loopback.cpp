#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/go.h"
#include "runtime/text.h"

namespace qb::test {
namespace {

bool WriteAll(int fd, std::string_view s) { return runtime::WriteAll(fd, s).ok(); }

std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const std::vector<std::pair<int, const char*>>& exts) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, issuer_key, EVP_sha256());
  return x;
}

}  // namespace

Listener::Listener(Handler h) : handler_(std::move(h)) {
  fd_ = BoundLoopbackSocket(&port_);
  if (listen(fd_, 16) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  wg_.Add();
  runtime::Go("test.listener", [this] {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        close(c);
        break;
      }
      open_.insert(c);
      ++accepted_;
      wg_.Add();
      runtime::Go("test.conn", [this, c] {
        handler_(c);
        {
          std::lock_guard<std::mutex> g2(mu_);
          open_.erase(c);
        }
        close(c);
        wg_.Done();
      });
    }
    wg_.Done();
  });
}

Listener::~Listener() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (int c : open_) shutdown(c, SHUT_RDWR);
  }
  shutdown(fd_, SHUT_RDWR);
  wg_.Wait();
  close(fd_);
}

int Listener::accepted() {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

std::string ReadHeadWith(const std::function<bool(char*)>& read_byte) {
  std::string head;
  char c;
  while (head.size() < 65536 && read_byte(&c)) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}
std::string ReadHead(int fd) {
  return ReadHeadWith([fd](char* c) { return recv(fd, c, 1, 0) == 1; });
}

void Splice(int a, int b) {
  runtime::WaitGroup wg;
  auto pump = [&wg](int from, int to) {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(to, std::string(buf, static_cast<size_t>(n)))) break;
    }
    shutdown(to, SHUT_WR);
    wg.Done();
  };
  wg.Add(2);
  runtime::Go("test.splice", [&] { pump(a, b); });
  runtime::Go("test.splice", [&] { pump(b, a); });
  wg.Wait();
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BoundLoopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind: " << std::strerror(errno);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port = 0;
  close(BoundLoopbackSocket(&port));
  return port;
}

uint16_t ClosedPort() {
  uint16_t port = 0;
  (void)BoundLoopbackSocket(&port);  // kept open on purpose
  return port;
}

Pki MakePki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = MakeCert(ca_key, "qb test CA", nullptr, ca_key, 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  X509* leaf = MakeCert(leaf_key, "localhost", ca, ca_key, 2,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_authority_key_identifier, "keyid:always"},
                         {NID_subject_alt_name, "DNS:localhost,DNS:api.test.invalid,IP:127.0.0.1"}});
  Pki p;
  p.ca_pem = PemOf(ca);
  p.cert_pem = PemOf(leaf);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, leaf_key, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  p.key_pem.assign(d, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return p;
}

size_t ContentLength(const std::string& head) {
  const size_t p = runtime::Lower(head).find("\r\ncontent-length:");
  if (p == std::string::npos) return 0;
  return std::strtoul(head.c_str() + p + 17, nullptr, 10);
}

SSL_CTX* NewServerContext(const Pki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

TlsResponder::TlsResponder(const Pki& pki, const std::string& reply)
    : TlsResponder(pki, [reply](const std::string&, const std::string&) { return reply; }) {}
TlsResponder::TlsResponder(const Pki& pki, Handler handler) : handler_(std::move(handler)) {
  ctx_ = NewServerContext(pki);
}
TlsResponder::~TlsResponder() { SSL_CTX_free(ctx_); }

void TlsResponder::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++handshakes_;
    }
    for (;;) {
      std::string head = ReadHeadWith([ssl](char* c) { return SSL_read(ssl, c, 1) == 1; });
      if (head.empty()) break;
      std::string body(ContentLength(head), '\0');
      size_t got = 0;
      while (got < body.size()) {
        const int n = SSL_read(ssl, body.data() + got, static_cast<int>(body.size() - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      body.resize(got);
      {
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
        bodies_.push_back(body);
      }
      const std::string reply = handler_(head, body);
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

int TlsResponder::handshakes() {
  std::lock_guard<std::mutex> g(mu_);
  return handshakes_;
}
std::vector<std::string> TlsResponder::heads() {
  std::lock_guard<std::mutex> g(mu_);
  return heads_;
}
std::vector<std::string> TlsResponder::bodies() {
  std::lock_guard<std::mutex> g(mu_);
  return bodies_;
}

void HeadRecorder::Add(std::string head) {
  std::lock_guard<std::mutex> g(mu_);
  heads_.push_back(std::move(head));
}
std::vector<std::string> HeadRecorder::Heads() {
  std::lock_guard<std::mutex> g(mu_);
  return heads_;
}

Listener::Handler ConnectTunnel(HeadRecorder* rec, uint16_t port, const std::string& reply) {
  return [=](int fd) {
    std::string head = ReadHead(fd);
    if (head.empty()) return;
    rec->Add(head);
    if (head.rfind("CONNECT ", 0) == 0) {
      const int up = ConnectLoopback(port);
      if (up < 0) return;
      WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      Splice(fd, up);
      close(up);
      return;
    }
    WriteAll(fd, reply);
  };
}

bool RecvAll(int fd, void* buf, size_t n) { return n == 0 || recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n); }

std::vector<std::string> SocksRelay::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void SocksRelay::Serve(int fd) {
  unsigned char greet[2 + 255];
  if (!RecvAll(fd, greet, 2) || !RecvAll(fd, greet + 2, greet[1])) return;
  if (!WriteAll(fd, std::string("\x05\x00", 2))) return;
  unsigned char req[10];
  if (!RecvAll(fd, req, 4) || req[3] != 1 || !RecvAll(fd, req + 4, 6)) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    requests_.emplace_back(reinterpret_cast<char*>(req), sizeof req);
  }
  const int up = ConnectLoopback(static_cast<uint16_t>(req[8] << 8 | req[9]));
  if (up < 0) return;
  if (WriteAll(fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) Splice(fd, up);
  close(up);
}

bool Microsocks::Available() { return access("/usr/bin/microsocks", X_OK) == 0; }

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  port_ = FreePort();
  const std::string port = std::to_string(port_);
  std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port};
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // It listens shortly after it starts; bounded wait.
  for (int i = 0; i < 500; ++i) {
    const int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      close(fd);
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Microsocks::~Microsocks() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace qb::test
