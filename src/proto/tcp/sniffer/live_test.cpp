// Live capture inside a private network namespace (root only): each case
// runs in a child process that enters a namespace of its own, so its links
// and traffic vanish with it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/sniffer_testing.h"
#include "runtime/exit.h"
#include "runtime/signal.h"
#include "support/netns.h"

namespace qb::proto::tcp::sniffer {
namespace {

using qb::test::CanUseNetns;
using qb::test::EnterNetns;
using testing::Bytes;
using testing::Record;

// Fail ends the child with a reason the parent's matcher shows.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "FAIL %s\n", why.c_str());
  runtime::ProcessExit(3);
}

runtime::MonoTime In(std::chrono::seconds s) { return runtime::SystemClock().Mono() + s; }

struct Live {
  std::shared_ptr<TcpConnectionSniffer> s;
  std::shared_ptr<runtime::Signal> done = std::make_shared<runtime::Signal>();
  std::thread t;

  Live(const Netdevice& dev, const std::shared_ptr<testing::Handlers>& all,
       std::shared_ptr<runtime::Chan<ConnectionState>> events) {
    auto r = NewTcpConnectionSniffer(dev, {.bufferSize = 2 << 20, .snaplen = 65552, .timeoutMs = 10}, {},
                                     testing::Factory(all));
    if (!r.ok()) Fail(r.error().message());
    s = *r;
    s->reportIncompletePayload = true;
    s->ConnectionEvent = std::move(events);
    t = std::thread([s = s, done = done] {
      s->Run(100);
      done->Close();
    });
  }
  ~Live() { t.join(); }
  void AwaitRegistered() {
    for (int i = 0; i < 5000 && !s->GetPacketStats().ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!s->GetPacketStats().ok()) Fail("sniffer never registered");
  }
};

void WriteAll(int fd, const Bytes& b) {
  if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) Fail("write");
}
void ReadExactly(int fd, size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd, buf.data() + got, n - got);
    if (k <= 0) Fail("read");
    got += static_cast<size_t>(k);
  }
}

void LoopbackChild() {
  EnterNetns("ip link set lo up");
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("listen");
  }
  const uint16_t port = ntohs(a.sin_port);
  auto all = std::make_shared<testing::Handlers>();
  auto events = std::make_shared<runtime::Chan<ConnectionState>>(64);
  Live live(testing::Device("lo", {"127.0.0.1:" + std::to_string(port)}), all, events);
  live.AwaitRegistered();

  int cs = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  int ss = accept(ls, nullptr, nullptr);
  const Bytes q = Record("SELECT * FROM ks.t"), r = Record("rows: 1");
  WriteAll(cs, q);
  ReadExactly(ss, q.size());
  WriteAll(ss, r);
  ReadExactly(cs, r.size());
  ::close(cs);
  ::close(ss);

  std::string out = "RESULT";
  for (int i = 0; i < 2; ++i) {
    auto rec = all->out.RecvUntil(In(std::chrono::seconds(10)));
    out += " [" + (rec.ok() ? rec.value->substr(rec.value->find(' ') + 1) : std::string("none")) + "]";
  }
  for (int i = 0; i < 2; ++i) {
    auto ev = events->RecvUntil(In(std::chrono::seconds(10)));
    out += " " + (ev.ok() ? std::to_string(static_cast<int>(*ev.value)) : std::string("none"));
  }
  nukeAllSniffers();
  out += live.done->WaitUntil(In(std::chrono::seconds(5))) ? " ended" : " running";
  std::fprintf(stderr, "%s END\n", out.c_str());
  runtime::ProcessExit(0);
}

TEST(SnifferLiveDeathTest, ALoopbackExchangeIsSeenEndToEnd) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoopbackChild(), ::testing::ExitedWithCode(0),
              "RESULT \\[> SELECT \\* FROM ks\\.t\\] \\[< rows: 1\\] 1 4 ended END");
}

void DeletedDeviceChild() {
  EnterNetns(
      "ip link set lo up && ip link add qbcapb0 type veth peer name qbcapb1 && "
      "ip addr add 192.0.2.1/24 dev qbcapb0 && ip addr add 192.0.2.2/24 dev qbcapb1 && "
      "ip link set qbcapb0 up && ip link set qbcapb1 up");
  auto all = std::make_shared<testing::Handlers>();
  Live veth(testing::Device("qbcapb0", {"192.0.2.1:9042"}), all, nullptr);
  Live lo(testing::Device("lo", {"127.0.0.1:9042"}), all, nullptr);
  veth.AwaitRegistered();
  lo.AwaitRegistered();
  if (std::system("ip link del qbcapb0") != 0) Fail("ip link del");
  std::string out = "RESULT";
  out += veth.done->WaitUntil(In(std::chrono::seconds(10))) ? " veth-ended" : " veth-running";
  out += lo.done->WaitUntil(In(std::chrono::seconds(10))) ? " lo-ended" : " lo-running";
  if (!lo.done->IsClosed()) nukeAllSniffers();
  std::fprintf(stderr, "%s END\n", out.c_str());
  runtime::ProcessExit(0);
}

TEST(SnifferLiveDeathTest, ADeletedDeviceEndsEverySniffer) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeletedDeviceChild(), ::testing::ExitedWithCode(0), "RESULT veth-ended lo-ended END");
}

void OpenLiveChild() {
  EnterNetns("ip link set lo up");
  std::string out = "RESULT";
  for (int32_t t : {0, 25}) {
    auto h = customPcapOpenLive("lo", {.bufferSize = 1 << 20, .snaplen = 65552, .timeoutMs = t});
    out += h.ok() ? " " + std::to_string((*h)->Timeout) : " " + h.error().message();
  }
  auto bad = NewTcpConnectionSniffer(testing::Device("nosuchdev", {"127.0.0.1:9042"}),
                                     {.bufferSize = 1 << 20, .snaplen = 65552, .timeoutMs = 10}, {}, nullptr);
  out += " [" + (bad.ok() ? std::string("opened") : bad.error().message()) + "]";
  std::fprintf(stderr, "%s END\n", out.c_str());
  runtime::ProcessExit(0);
}

TEST(SnifferLiveDeathTest, OpeningALiveDevice) {
  if (!CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces (unshare --net)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OpenLiveChild(), ::testing::ExitedWithCode(0),
              "Activate failed: .*\\(errnum=-5\\)(.|\n)*RESULT 10 25 \\[Openlive\\(nosuchdev\\) failed: .*\\] END");
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
