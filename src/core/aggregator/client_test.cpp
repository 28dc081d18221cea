#include "core/aggregator/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/aggregator/wire_testing.h"
#include "runtime/fault.h"

namespace qb::core::aggregator {
namespace {

TEST(NewClient, PathAddressesAreRefusedByCode) {
  for (auto [network, address] : {std::pair{"auto", "/var/run/quillbarrow/qb-aggregator/ipc.gob"},
                                  std::pair{"unix", "relative/path"}, std::pair{"auto", "/"}}) {
    auto c = NewClient(network, address);
    ASSERT_FALSE(c.ok()) << address;
    EXPECT_EQ(c.error().code(), runtime::ErrorCode::kSocketTypeNotSupported);
    EXPECT_EQ(c.error().message(), "socket type not supported by OS");
  }
  // The same words from elsewhere are not that error.
  EXPECT_NE(runtime::Error("socket type not supported by OS").code(), runtime::ErrorCode::kSocketTypeNotSupported);
}

TEST(NewClient, UdpSendsNothingUntilBytesAreWritten) {
  testing::Listener l;
  auto c = NewClient("auto", l.address());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE((*c)->IsPacketOriented());
  xnet::IoResult r = (*c)->Write("", 0);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(l.Recv(50).has_value()) << "a datagram at creation or for a zero-byte write";

  (*c)->Reset();  // nothing to forget for UDP
  r = (*c)->Write("abc", 3);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(l.Recv(1000), "abc");
  r = (*c)->Write("de", 2);  // one datagram per write
  EXPECT_EQ(l.Recv(1000), "de");

  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write("x", 1).ok());
  EXPECT_FALSE((*c)->Close().ok());
}

TEST(NewClient, NetworkKindsAndAddressForms) {
  testing::Listener l;
  const std::string port = std::to_string(l.port());
  for (auto [network, address] : {std::pair<std::string, std::string>{"udp", "127.0.0.1:" + port},
                                  {"udp4", "localhost:" + port},
                                  {"auto", "localhost:" + port},
                                  {"udp", ":" + port},
                                  {"udp", "127.0.0.1:00" + port}}) {
    auto c = NewClient(network, address);
    ASSERT_TRUE(c.ok()) << network << " " << address << ": " << c.error().message();
    ASSERT_TRUE((*c)->Write("p", 1).ok());
    EXPECT_EQ(l.Recv(1000), "p") << network << " " << address;
  }
}

TEST(NewClient, Ipv6Destination) {
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (probe >= 0) ::close(probe);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  for (const char* network : {"udp", "udp6"}) {
    auto c = NewClient(network, "[::1]:" + port);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE((*c)->Write("six", 3).ok());
    char buf[8];
    EXPECT_EQ(::recv(probe, buf, sizeof buf, 0), 3);
  }
  ::close(probe);
}

TEST(NewClient, ResolutionErrorsComeBackUnchanged) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"auto", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"auto", "nosuchhost", "address nosuchhost: missing port in address"},
      {"auto", "", "address : missing port in address"},
      {"udp", "a:b:c", "address a:b:c: too many colons in address"},
      {"udp4", "[::1]:8034", nullptr},  // no IPv4 address for an IPv6 literal
      {"udp", "127.0.0.1:notaport", nullptr},
      // Ports the resolver would wrap or take as port 0.
      {"auto", "127.0.0.1:65536", "address 127.0.0.1:65536: invalid port \"65536\""},
      {"auto", "127.0.0.1:70000", "address 127.0.0.1:70000: invalid port \"70000\""},
      {"auto", "127.0.0.1:0", "address 127.0.0.1:0: invalid port \"0\""},
      {"auto", "127.0.0.1:00", "address 127.0.0.1:00: invalid port \"00\""},
      {"auto", "127.0.0.1:", "address 127.0.0.1:: invalid port \"\""},
      {"auto", "127.0.0.1:-1", "address 127.0.0.1:-1: invalid port \"-1\""},
      {"auto", "[::1]:+80", "address [::1]:+80: invalid port \"+80\""},
  };
  for (const Case& c : cases) {
    auto r = NewClient(c.network, c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_NE(r.error().code(), runtime::ErrorCode::kSocketTypeNotSupported);
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(NewClient, UnknownNetworkIsAFault) {
  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.message(), "unsupported network type: tcp");
  }
}

}  // namespace
}  // namespace qb::core::aggregator
