#include "proto/tcp/sniffer/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "log/log.h"
#include "proto/tcp/sniffer/devices.h"
#include "runtime/go.h"
#include "support/log.h"

namespace qb::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// RecordingState records the statuses the watchdog reports.
class RecordingState : public checkin::State {
 public:
  void Ok() override { Add("ok"); }
  void Error(const std::string& event) override { Add("error:" + event); }
  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Exit() override { Add("exit"); }
  [[noreturn]] void Exit(std::exception_ptr fault) override { std::rethrow_exception(fault); }
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Subscribe(checkin::Subscriber) override {}
  void Unfinished(const std::string& event) override { Add("unfinished:" + event); }
  void Warn(const std::string& event) override { Add("warn:" + event); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  const std::string name_ = "Pcap";
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// WatchdogHarness runs a watchdog over a fake clock, scripted bindings texts and
// recording stand-ins; Tick() moves one minute and waits for the check.
class WatchdogHarness {
 public:
  // script(k) is the bindings text of check k (0 = the start).
  std::function<std::string(int)> script = [](int) { return std::string("D-10.0.0.5:9042-"); };
  std::function<void()> onNoTraffic = [this] { Bump(noTraffic_); };
  std::function<std::string(const std::vector<std::string>&, const std::string&, bool)> realBindings;
  runtime::FakeClock clock;
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
  std::atomic<uint32_t> request{0}, response{0};
  std::shared_ptr<runtime::Chan<bool>> quit = std::make_shared<runtime::Chan<bool>>(1);

  ~WatchdogHarness() { Stop(); }

  void Start(const std::vector<std::string>& devices = {"D"}, const std::string& binding = "0.0.0.0:9042",
             bool ipv6 = false) {
    WatchdogEnv env;
    env.clock = &clock;
    env.currentBindings = [this](const std::vector<std::string>& d, const std::string& b, bool v6) {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(mu_);
        text = realBindings ? realBindings(d, b, v6) : script(checks_);
      }
      Bump(checks_);
      return text;
    };
    env.nuke = [this] { Bump(nukes_); };
    env.requestFlag = &request;
    env.responseFlag = &response;
    env.exit = [this](int code) {
      std::lock_guard<std::mutex> lock(mu_);
      exits_.push_back(code);
      cv_.notify_all();
    };
    env.release = &release_;
    started_ = true;
    runtime::Go("watchdog", [this, devices, binding, ipv6, env] {
      Watchdog(devices, binding, ipv6, quit, state, onNoTraffic, env);
      Bump(returned_);
    });
    WaitFor([&] { return checks_ >= 1; });
    ASSERT_TRUE(clock.AwaitSleepers(1));
  }

  // Tick advances one period and waits until that check is done.
  void Tick() {
    const int before = Get(checks_);
    clock.Advance(60s);
    WaitFor([&] { return checks_ > before; });
    ASSERT_TRUE(clock.AwaitSleepers(1));
  }

  void Stop() {
    if (!started_) return;
    started_ = false;
    release_.Close();
    quit->Close();
    ASSERT_TRUE(WaitFor([&] { return returned_ == 1; }));
  }

  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, pred);
  }
  int Get(const int& field) {
    std::lock_guard<std::mutex> lock(mu_);
    return field;
  }
  bool AwaitExit() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return !exits_.empty(); });
  }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> lock(mu_);
    return exits_;
  }

  int checks_ = 0, nukes_ = 0, noTraffic_ = 0, returned_ = 0;

 private:
  void Bump(int& field) {
    std::lock_guard<std::mutex> lock(mu_);
    ++field;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> exits_;
  runtime::Signal release_;
  bool started_ = false;
};

using LogCapture = qb::test::LogLines;

// LineWith gives the log line that holds `text`, or "".
std::string LineWith(const std::string& out, const std::string& text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) return "";
  const size_t start = out.rfind('\n', at);
  const size_t end = out.find('\n', at);
  return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(Watchdog, TrafficBothWaysKeepsReportingOk) {
  WatchdogHarness h;
  h.Start();
  for (int i = 0; i < 70; ++i) {
    h.request = 1;
    h.response = 1;
    h.Tick();
    ASSERT_EQ(h.state->Take(), std::vector<std::string>{"ok"}) << i;
  }
  EXPECT_EQ(h.request.load(), 0u);
  EXPECT_EQ(h.response.load(), 0u);
  EXPECT_EQ(h.Get(h.nukes_), 0);
  EXPECT_TRUE(h.Exits().empty());
}

TEST(Watchdog, SixtyOneSilentMinutesStopEverythingAndExit) {
  LogCapture logs;
  WatchdogHarness h;
  h.Start();
  h.Tick();
  EXPECT_TRUE(h.state->Take().empty());  // the first silent minute only logs
  for (int i = 2; i <= 60; ++i) {
    h.Tick();
    ASSERT_EQ(h.state->Take(), std::vector<std::string>{"error:"}) << i;
  }
  EXPECT_EQ(h.Get(h.noTraffic_), 0);
  h.Tick();
  EXPECT_EQ(h.state->Take(), std::vector<std::string>{"error:"});
  ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
  EXPECT_EQ(h.Get(h.noTraffic_), 1);
  // The exit comes 20 s after the trigger.
  h.clock.Advance(19s);
  EXPECT_TRUE(h.Exits().empty());
  h.clock.Advance(1s);
  ASSERT_TRUE(h.AwaitExit());
  EXPECT_EQ(h.Exits(), std::vector<int>{0});
  h.Stop();
  const std::string out = logs.Take();
  EXPECT_THAT(out, HasSubstr("Network watchdog started\n"));
  EXPECT_THAT(out, HasSubstr("Network watchdog inactivityMinutes = 1\n"));
  EXPECT_THAT(out, HasSubstr("Network watchdog inactivityMinutes = 60\n"));
  EXPECT_THAT(out, Not(HasSubstr("inactivityMinutes = 61")));
  EXPECT_THAT(LineWith(out, "] No sniffer activity in 61 minutes, forcing agent exit"), HasSubstr("[WARN]"));
  EXPECT_THAT(out, HasSubstr("BreakLoop worked\n"));
}

TEST(Watchdog, RequestFlagWaitsForAMinuteWithResponses) {
  WatchdogHarness h;
  h.Start();
  h.request = 1;
  h.Tick();  // requests only: silent, the request flag stays set
  EXPECT_TRUE(h.state->Take().empty());
  EXPECT_EQ(h.request.load(), 1u);
  h.response = 1;
  h.Tick();
  EXPECT_EQ(h.state->Take(), std::vector<std::string>{"ok"});
  h.response = 1;  // responses only: used up, silent
  h.Tick();
  EXPECT_TRUE(h.state->Take().empty());
  EXPECT_EQ(h.response.load(), 0u);
}

TEST(Watchdog, RequestsOnlyTriggerAtTheSixtyFirstCheck) {
  WatchdogHarness h;
  h.Start();
  for (int i = 1; i <= 60; ++i) {
    h.request = 1;
    h.Tick();
  }
  EXPECT_EQ(h.Get(h.noTraffic_), 0);
  h.Tick();
  ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
  EXPECT_EQ(h.Get(h.noTraffic_), 1);
}

TEST(Watchdog, AddressChangeTriggersAtOnce) {
  auto listing = [](const char* addr) {
    pcap::Interface d;
    d.Name = "D";
    d.Flags = pcap::kFlagUp;
    d.Addresses = {xnet::ParseIPLiteral(addr)};
    return DeviceListing{[d]() -> runtime::Result<std::vector<pcap::Interface>> { return std::vector{d}; },
                         []() -> runtime::Result<std::vector<HostInterface>> { return std::vector<HostInterface>{}; }};
  };
  DeviceListing old = ReplaceDeviceListing(listing("10.0.0.5"));
  LogCapture logs;
  {
    WatchdogHarness h;
    h.realBindings = computeCurrentBindings;
    h.onNoTraffic = nullptr;
    h.Start({"D"}, "0.0.0.0:9042", false);
    h.Tick();
    EXPECT_EQ(h.Get(h.nukes_), 0);
    ReplaceDeviceListing(listing("10.0.0.6"));
    h.Tick();
    ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
    EXPECT_EQ(h.Get(h.noTraffic_), 0);
    EXPECT_TRUE(h.state->Take().empty());  // no traffic function: flags untouched
  }
  ReplaceDeviceListing(std::move(old));
  const std::string line = LineWith(
      logs.Take(), "] Bindings ([D]/0.0.0.0:9042/false) changed from {D-10.0.0.5:9042-} to {D-10.0.0.6:9042-}");
  EXPECT_THAT(line, HasSubstr("[WARN]"));
  EXPECT_THAT(line, ::testing::EndsWith("-}"));
}

TEST(Watchdog, ComputeCurrentBindingsText) {
  auto dev = [](const char* name, const std::vector<const char*>& addrs) {
    pcap::Interface d;
    d.Name = name;
    d.Flags = pcap::kFlagUp;
    for (auto a : addrs) d.Addresses.push_back(xnet::ParseIPLiteral(a));
    return d;
  };
  const std::vector<pcap::Interface> devs = {dev("eth1", {"10.0.0.6"}), dev("eth0", {"10.0.0.5", "10.0.0.6"}),
                                             dev("v6", {"fd00::1"})};
  DeviceListing old = ReplaceDeviceListing(
      {[devs]() -> runtime::Result<std::vector<pcap::Interface>> { return devs; },
       []() -> runtime::Result<std::vector<HostInterface>> { return std::vector<HostInterface>{}; }});
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "0.0.0.0:9042", false), "eth0-10.0.0.5:9042-10.0.0.6:9042-");
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:9042", false), "eth0-10.0.0.5:9042-10.0.0.6:9042-eth1-10.0.0.6:9042-");
  EXPECT_EQ(getDeviceList({}), (std::vector<std::string>{"eth0", "eth1", "v6"}));
  EXPECT_EQ(computeCurrentBindings({}, "[::]:1", true), "eth0-10.0.0.5:1-10.0.0.6:1-eth1-10.0.0.6:1-v6-[fd00::1]:1-");
  EXPECT_EQ(computeCurrentBindings({}, "bogus", false), "");
  EXPECT_EQ(computeCurrentBindings({"nodev"}, "0.0.0.0:9042", false), "");
  ReplaceDeviceListing(std::move(old));
}

TEST(Watchdog, NeverResolvableTriggersAtTheFifteenthCheck) {
  LogCapture logs;
  WatchdogHarness h;
  h.onNoTraffic = nullptr;
  h.script = [](int) { return std::string(); };
  h.Start();
  for (int i = 1; i < 15; ++i) h.Tick();
  EXPECT_EQ(h.Get(h.nukes_), 0);
  h.Tick();
  ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
  h.Stop();
  EXPECT_THAT(LineWith(logs.Take(), "] Could not resolve bindings\n"), HasSubstr("[WARN]"));
}

TEST(Watchdog, LostBindingsTriggerAfterFifteenEmptyChecksInARow) {
  LogCapture logs;
  WatchdogHarness h;
  h.onNoTraffic = nullptr;
  // Resolvable at the start and at check 10; empty otherwise.
  h.script = [](int k) { return k == 0 || k == 10 ? std::string("D-10.0.0.5:9042-") : std::string(); };
  h.Start();
  for (int i = 1; i < 25; ++i) h.Tick();
  EXPECT_EQ(h.Get(h.nukes_), 0);
  h.Tick();  // check 25: the 15th empty one since check 10
  ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
  h.Stop();
  EXPECT_THAT(logs.Take(), HasSubstr("changed from {D-10.0.0.5:9042-} to {unresolvable}\n"));
}

TEST(Watchdog, ReferenceIsTheFirstResolvableText) {
  WatchdogHarness h;
  h.onNoTraffic = nullptr;
  h.script = [](int k) { return k < 3 ? std::string() : std::string("D-10.0.0.5:9042-"); };
  h.Start();
  for (int i = 1; i < 20; ++i) h.Tick();
  EXPECT_EQ(h.Get(h.nukes_), 0);
}

TEST(Watchdog, QuitStopsSniffersAndExitsWithinTenSeconds) {
  LogCapture logs;
  WatchdogHarness h;
  h.Start();
  h.quit->Close();
  ASSERT_TRUE(h.WaitFor([&] { return h.nukes_ == 1; }));
  ASSERT_TRUE(h.clock.AwaitSleepers(1));  // the exit timer
  h.clock.Advance(9s);
  EXPECT_TRUE(h.Exits().empty());
  h.clock.Advance(1s);
  ASSERT_TRUE(h.AwaitExit());
  EXPECT_EQ(h.Exits(), std::vector<int>{0});
  h.Stop();
  EXPECT_THAT(logs.Take(), HasSubstr("Network watchdog was asked to quit\n"));
}

TEST(Watchdog, FaultBeforeArmingEndsTheTaskQuietly) {
  WatchdogHarness h;
  h.script = [](int k) -> std::string {
    if (k == 2) throw std::runtime_error("boom");
    return "D-10.0.0.5:9042-";
  };
  h.Start();
  h.Tick();
  h.clock.Advance(60s);
  ASSERT_TRUE(h.WaitFor([&] { return h.returned_ == 1; }));
  EXPECT_TRUE(h.Exits().empty());
  EXPECT_EQ(h.Get(h.nukes_), 0);
}

TEST(Watchdog, FaultAfterArmingExitsAtOnce) {
  WatchdogHarness h;
  h.onNoTraffic = [] { throw std::runtime_error("web api down"); };
  h.Start();
  for (int i = 1; i <= 60; ++i) h.Tick();
  h.clock.Advance(60s);  // no further time passes: the exit is immediate
  ASSERT_TRUE(h.AwaitExit());
  EXPECT_EQ(h.Exits(), std::vector<int>{0});
  EXPECT_EQ(h.Get(h.nukes_), 0);
}

TEST(WatchdogDeathTest, ProcessEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::FakeClock clock;
        auto quit = std::make_shared<runtime::Chan<bool>>(1);
        runtime::Signal nuked;
        WatchdogEnv env;
        env.clock = &clock;
        env.currentBindings = [](const std::vector<std::string>&, const std::string&, bool) { return std::string(); };
        env.nuke = [&] { nuked.Close(); };
        runtime::Go("watchdog", [&] { Watchdog({"D"}, "0.0.0.0:9042", false, quit, nullptr, nullptr, env); });
        quit->Close();
        nuked.Wait();  // the exit deadline is set before the sniffers are stopped
        clock.Advance(10s);
        runtime::Signal never;
        never.WaitUntil(runtime::SystemClock().Mono() + 10s);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
