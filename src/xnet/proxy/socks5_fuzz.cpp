// libFuzzer target: any bytes as a SOCKS5 server's replies to one CONNECT,
// with and without credentials, to an IPv4, IPv6 or named destination.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "xnet/proxy/proxy.h"

namespace {

using namespace qb;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone

// ScriptedConn answers reads from a fixed byte string and swallows writes.
class ScriptedConn final : public xnet::Conn {
 public:
  explicit ScriptedConn(std::string_view in) : in_(in) {}
  runtime::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return "127.0.0.1:1080"; }
  xnet::IoResult Read(void* buf, size_t n) override {
    if (in_.empty()) return {0, runtime::Error::Eof()};
    const size_t k = std::min(n, in_.size());
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return {k, {}};
  }
  runtime::Status SetDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetReadDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetWriteDeadline(runtime::MonoTime) override { return {}; }
  xnet::IoResult Write(const void*, size_t n) override { return {n, {}}; }

 private:
  std::string_view in_;
};

class ScriptedDialer final : public xnet::Dialer {
 public:
  explicit ScriptedDialer(std::string_view in) : in_(in) {}
  runtime::Result<xnet::ConnPtr> Dial(const std::string&, const std::string&) override {
    return xnet::ConnPtr(std::make_unique<ScriptedConn>(in_));
  }

 private:
  std::string_view in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kDestinations[] = {"10.1.2.3:443", "[fd00::7]:9042", "api.example.invalid:443",
                                              "bad-port:99999"};
  const uint8_t pick = data[0];
  std::string_view replies(reinterpret_cast<const char*>(data + 1), size - 1);
  xnet::proxy::Auth auth;
  if (pick & 4) auth = {"user", "secret"};
  xnet::proxy::Socks5 dialer(auth, "127.0.0.1:1080", std::make_shared<ScriptedDialer>(replies));
  auto conn = dialer.Dial("tcp", kDestinations[pick & 3]);
  if (conn.ok()) (void)(*conn)->Close();
  return 0;
}
