#include "proto/tcp/sniffer/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "runtime/exit.h"
#include "support/netns.h"
#include "support/stderr.h"

namespace qb::proto::tcp::sniffer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

pcap::Interface Dev(std::string name, const std::vector<std::string>& addrs, bool loopback = false, bool up = true) {
  pcap::Interface d;
  d.Name = std::move(name);
  for (const auto& a : addrs) d.Addresses.push_back(xnet::ParseIPLiteral(a));
  d.Flags = (up ? pcap::kFlagUp : 0) | (loopback ? pcap::kFlagLoopback : 0);
  return d;
}

// FakeHost replaces the device listings for the life of a test.
class FakeHost {
 public:
  explicit FakeHost(const std::vector<pcap::Interface>& devs, const std::vector<HostInterface>& host = {}) {
    old_ =
        ReplaceDeviceListing(DeviceListing{[devs]() -> runtime::Result<std::vector<pcap::Interface>> { return devs; },
                                           [host]() -> runtime::Result<std::vector<HostInterface>> { return host; }});
  }
  explicit FakeHost(DeviceListing l) { old_ = ReplaceDeviceListing(std::move(l)); }
  ~FakeHost() { ReplaceDeviceListing(std::move(old_)); }

 private:
  DeviceListing old_;
};

std::vector<std::string> BindTexts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.String());
  return out;
}

using Texts = std::vector<std::string>;

TEST(Devices, WildcardAndSpecificExpansion) {
  FakeHost host({Dev("eth0", {"192.168.1.5", "10.0.0.1", "2001:db8::1", "fe80::1"}), Dev("eth1", {"10.0.0.1"}),
                 Dev("v6only", {"2001:db8::9", "fe80::9"})});
  struct Case {
    const char* binds;
    bool ipv6;
    const char* dev;
    Texts want;
  } cases[] = {
      {"0.0.0.0:9042", false, "eth1", {"10.0.0.1:9042"}},
      {"0.0.0.0:9042", false, "eth0", {"10.0.0.1:9042", "192.168.1.5:9042"}},
      {"[::]:9042", true, "eth0", {"10.0.0.1:9042", "192.168.1.5:9042", "[2001:db8::1]:9042"}},
      {"[::]:9042", false, "eth0", {"10.0.0.1:9042", "192.168.1.5:9042"}},
      {"10.9.9.9:9042", false, "eth0", {"10.9.9.9:9042"}},
      {"10.9.9.9:9042", false, "eth1", {"10.9.9.9:9042"}},
      {"10.9.9.9:9042", false, "v6only", {}},
      {"[2001:db8::5]:9042", false, "eth0", {}},
      {"[2001:db8::5]:9042", true, "eth0", {"[2001:db8::5]:9042"}},
      {"[2001:db8::5]:9042", true, "eth1", {}},  // fe80 only counts as no IPv6
      {"10.0.0.1:9042,10.0.0.1:9042,0.0.0.0:9042", false, "eth1", {"10.0.0.1:9042"}},
      {"0.0.0.0:9042,0.0.0.0:9043", false, "eth1", {"10.0.0.1:9042", "10.0.0.1:9043"}},
      {"0.0.0.0:9042,bogus,10.0.0.7:1", false, "eth1", {"10.0.0.1:9042", "10.0.0.7:1"}},
      {"[::]:9042", true, "v6only", {"[2001:db8::9]:9042"}},
  };
  for (const Case& c : cases) {
    const Netdevice d = DenormalizeBindings(c.binds, {.ipv6 = c.ipv6, .quiet = true}, c.dev);
    EXPECT_FALSE(d.Err) << c.binds << " " << c.dev;
    EXPECT_EQ(BindTexts(d), c.want) << c.binds << " " << c.dev << " ipv6=" << c.ipv6;
  }
}

TEST(Devices, LoopbackStandsInForLinkLocalAndGetsOtherAddresses) {
  FakeHost host({Dev("lo", {"169.254.7.7"}, true), Dev("eth0", {"10.0.0.1", "192.168.1.5"})});
  EXPECT_EQ(BindTexts(DenormalizeBindings("0.0.0.0:9042", {.quiet = true}, "lo")), Texts{"127.0.0.1:9042"});
  const Netdevice lo6 = DenormalizeBindings("[::]:9042", {.ipv6 = true, .quiet = true}, "lo");
  EXPECT_EQ(BindTexts(lo6), (Texts{"127.0.0.1:9042", "[::1]:9042"}));
  EXPECT_TRUE(lo6.IsLoopback);

  const auto devs = GetCaptureDevices("", "0.0.0.0:9042", {.quiet = true});
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].String(), "lo(IsLoopback 127.0.0.1:9042 | 10.0.0.1:9042 | 192.168.1.5:9042)");
  EXPECT_EQ(devs[1].String(), "eth0(10.0.0.1:9042 | 192.168.1.5:9042)");
}

TEST(Devices, TestAndAnyDevices) {
  FakeHost host({}, {HostInterface{"lo", "up|loopback", {"127.0.0.1/8", "::1/128"}},
                     HostInterface{"eth0", "up", {"10.0.0.4/24", "fe80::4/64"}}});
  const Netdevice t = DenormalizeBindings("0.0.0.0:9042,[::]:9043", {.ipv6 = true, .quiet = true}, kTestDevice);
  // An IPv6 wildcard takes the IPv4 addresses as well.
  EXPECT_EQ(BindTexts(t), (Texts{"127.0.0.1:9042", "127.0.0.1:9043", "[::1]:9043"}));
  EXPECT_FALSE(t.IsLoopback);
  const Netdevice any = DenormalizeBindings("0.0.0.0:9042", {.quiet = true}, kAnyDevice);
  EXPECT_EQ(BindTexts(any), (Texts{"10.0.0.4:9042", "127.0.0.1:9042"}));
  EXPECT_FALSE(any.IsLoopback);
}

TEST(Devices, ExpansionErrors) {
  {
    FakeHost host({}, {HostInterface{"x", "up", {"garbage/8"}}});
    const Netdevice d = DenormalizeBindings("0.0.0.0:9042", {.quiet = true}, kAnyDevice);
    ASSERT_TRUE(d.Err);
    EXPECT_EQ(d.Err->message(), "iface any does not support IPv4 nor IPv6");
    EXPECT_EQ(d.String(), "any(Error )");
  }
  {
    FakeHost host({}, {});
    const Netdevice d = DenormalizeBindings("0.0.0.0:9042", {.quiet = true}, kAnyDevice);
    ASSERT_TRUE(d.Err);
    EXPECT_THAT(d.Err->message(), HasSubstr("iface any error retrieving addresses: "));
  }
  FakeHost host({Dev("eth0", {"10.0.0.1"}), Dev("mc", {"224.0.0.5", "ff02::1"})});
  // Unlisted and unsniffable devices: no addresses, no error.
  const auto devs = GetCaptureDevices("eth9", "0.0.0.0:9042", {.quiet = true});
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "eth9()");
  EXPECT_FALSE(devs[0].Err);
  const Netdevice mc = DenormalizeBindings("0.0.0.0:9042", {.quiet = true}, "mc");
  EXPECT_FALSE(mc.Err);
  EXPECT_TRUE(mc.Binds.empty());
}

TEST(Devices, PortAndText) {
  Netdevice d{"lo", {{xnet::IP{10, 0, 0, 1}, 9042}, {xnet::GetIP("::1"), 9042}}, true, std::nullopt};
  EXPECT_EQ(d.Port(), 9042);
  EXPECT_EQ(d.String(), "lo(IsLoopback 10.0.0.1:9042 | [::1]:9042)");
  d.Binds[1] = {xnet::IP{10, 0, 0, 1}, 9043};
  EXPECT_EQ(d.Port(), -1);
  d.Binds.clear();
  EXPECT_EQ(d.Port(), -1);
  d.Err = runtime::Error("x");
  EXPECT_EQ(d.String(), "lo(Error IsLoopback )");
}

TEST(Devices, NetworkDevicesPicksUpDevicesWithAddresses) {
  {
    FakeHost host({Dev("lo", {"127.0.0.1"}, true), Dev("down0", {"10.0.0.2"}, false, false), Dev("any", {"10.0.0.3"}),
                   Dev("eth0", {"10.0.0.1"}), Dev("noaddr", {})});
    auto names = NetworkDevices();
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (Texts{"lo", "eth0"}));
  }
  {
    FakeHost host({Dev("down0", {"10.0.0.2"}, false, false)});
    auto names = NetworkDevices();
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().message(), "No valid network interfaces detected");
    EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:9042", {.quiet = true}).empty());
  }
  FakeHost host(
      DeviceListing{[]() -> runtime::Result<std::vector<pcap::Interface>> { return runtime::Error("denied"); },
                    []() -> runtime::Result<std::vector<HostInterface>> { return std::vector<HostInterface>{}; }});
  auto names = NetworkDevices();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().message(), "Cannot list network interfaces: denied");
}

TEST(Devices, ExpansionLogLinesAndQuiet) {
  FakeHost host({Dev("eth0", {"10.0.0.1", "2001:db8::1"})});
  const log::LogLevel old = log::CurrentLevel();
  log::SetLevel(log::kDebug);
  qb::test::CaptureStderr captured_stderr;
  DenormalizeBindings("0.0.0.0:9042,[::]:9042,[2001:db8::5]:1,bogus", {}, "eth0");
  const std::string out = captured_stderr.Stop();
  qb::test::CaptureStderr captured_quiet;
  DenormalizeBindings("0.0.0.0:9042,[::]:9042,[2001:db8::5]:1,bogus", {.quiet = true}, "eth0");
  const std::string quiet = captured_quiet.Stop();
  log::SetLevel(old);
  EXPECT_THAT(out, HasSubstr("[INFO] "));
  for (const char* line : {
           "bindingscsv 0.0.0.0:9042,[::]:9042,[2001:db8::5]:1,bogus iface eth0\n",
           "iface eth0 has addr: [10.0.0.1 2001:db8::1]\n",
           "ResolveTCPAddr 0.0.0.0:9042 => 0.0.0.0:9042 (IPv4)\n",
           "tcpAddr IP IsUnspecified\n",
           "if 10.0.0.1 ip 10.0.0.1 (IPv4)\n",
           "if 2001:db8::1 ip 2001:db8::1 (IPv6) -- skipping (bind is IPv4)\n",
           "ResolveTCPAddr [::]:9042 => [::]:9042 (IPv6) => 0.0.0.0:9042 (IPv4)\n",
           "ResolveTCPAddr [2001:db8::5]:1 => [2001:db8::5]:1 (IPv6) -- skipping (specific IPv6)\n",
           "Unable to resolve TCP address bogus: ",
           "Bind: 10.0.0.1:9042 (IPv4)\n",
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_EQ(quiet, "");
}

TEST(Devices, SniffableDeviceIPs) {
  FakeHost host({}, {HostInterface{"eth0", "up", {"10.0.0.1/24", "169.254.1.1/16", "2001:db8::1/64", "fe80::1/64"}},
                     HostInterface{"eth1", "up", {"10.0.0.1/24", "255.255.255.255/32", "192.168.7.7/24"}},
                     HostInterface{"lo", "up|loopback", {"127.0.0.1/8", "::1/128"}},
                     HostInterface{"docker0", "up", {"172.17.0.1/16"}}});
  auto texts = [](const std::vector<xnet::IP>& ips) {
    Texts out;
    for (const auto& ip : ips) out.push_back(xnet::IPString(ip));
    return out;
  };
  EXPECT_EQ(texts(SniffableDeviceIPs("eth", false)), (Texts{"10.0.0.1", "192.168.7.7"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("^eth", true)), (Texts{"10.0.0.1", "2001:db8::1", "192.168.7.7"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("lo|ker", true)), (Texts{"172.17.0.1"}));
  EXPECT_TRUE(SniffableDeviceIPs("(", true).empty());
  EXPECT_TRUE(SniffableDeviceIPs("wlan", true).empty());
}

TEST(Devices, SystemHostInterfacesListsLoopback) {
  auto host = SystemHostInterfaces();
  ASSERT_TRUE(host.ok());
  bool lo = false;
  for (const auto& h : *host) {
    if (h.Name != "lo") continue;
    lo = true;
    EXPECT_THAT(h.Flags, HasSubstr("loopback"));
    if (h.Flags.rfind("up", 0) == 0) {
      EXPECT_THAT(h.Addrs, ::testing::Contains("127.0.0.1/8"));
    }
  }
  EXPECT_TRUE(lo);
}

using qb::test::CanUseNetns;
using qb::test::EnterNetns;

// Live listing in a private network namespace (root only). Each case runs in
// a fresh process, which enters the namespace; the namespace and its links
// vanish with the process.

void PrintDevices(const std::vector<Netdevice>& devs) {
  std::vector<std::string> texts;
  texts.reserve(devs.size());
  for (const auto& d : devs) texts.push_back(d.String());
  std::sort(texts.begin(), texts.end());
  std::string line = "RESULT";
  for (const auto& t : texts) line += " " + t;
  std::fprintf(stderr, "%s END\n", line.c_str());
}

TEST(DevicesLiveDeathTest, LoopbackCarriesTheWildcard) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnterNetns("ip link set lo up");
        PrintDevices(GetCaptureDevices("", "0.0.0.0:9042", {}));
        runtime::ProcessExit(0);
      },
      ::testing::ExitedWithCode(0), "RESULT lo\\(IsLoopback 127\\.0\\.0\\.1:9042\\) END");
}

TEST(DevicesLiveDeathTest, LoopbackAlsoWatchesVethAddresses) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnterNetns(
            "ip link set lo up && ip link add qbcapa0 type veth peer name qbcapa1 && "
            "ip addr add 192.0.2.1/24 dev qbcapa0 && ip link set qbcapa0 up && ip link set qbcapa1 up");
        // The peer has only a link-local address: kept, with nothing to watch.
        PrintDevices(GetCaptureDevices("", "0.0.0.0:9042", {}));
        runtime::ProcessExit(0);
      },
      ::testing::ExitedWithCode(0),
      "RESULT lo\\(IsLoopback 127\\.0\\.0\\.1:9042 \\| 192\\.0\\.2\\.1:9042\\) "
      "qbcapa0\\(192\\.0\\.2\\.1:9042\\) qbcapa1\\(\\) END");
}

TEST(DevicesLiveDeathTest, NothingToMonitorWithLoopbackDown) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EnterNetns("true");
        PrintDevices(GetCaptureDevices("", "0.0.0.0:9042", {}));
        auto names = NetworkDevices();
        std::fprintf(stderr, "NAMES %s\n", names.ok() ? "ok" : names.error().message().c_str());
        runtime::ProcessExit(0);
      },
      ::testing::ExitedWithCode(0),
      "IFlist/pcap: no network interfaces detected\n(.|\n)*RESULT END\nNAMES No valid network interfaces detected");
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
