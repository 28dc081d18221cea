#include "snifferagent/exits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "support/stderr.h"

namespace qb::snifferagent {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The tickers' clock outlives every test: a ticker's task may still be
// starting when its test ends.
runtime::FakeClock& TickerClock() {
  static auto* clock = new runtime::FakeClock();
  return *clock;
}

// Harness: a ticker on a clock of its own (so that its task's sleeps do not
// count), the timers on `clock`, and the exit codes they ask for. Like the
// process exit it stands for, the recording exit never returns: a timer task
// that went on would tear down its state while the test binary is exiting.
struct Harness {
  runtime::FakeClock clock;
  std::shared_ptr<core::polytick::Ticker> ticker = core::polytick::New(1s, 1s, TickerClock());
  runtime::Chan<int> exits{4};
  ExitEnv Env() {
    return ExitEnv{&clock, [this](int code) {
                     exits.Send(code);
                     runtime::Signal never;
                     never.Wait();
                   }};
  }
  ~Harness() { ticker->Stop(); }
};

std::string Logged(const std::function<void()>& run) {
  log::SetLevel(log::kInfo);
  qb::test::CaptureStderr captured_stderr;
  run();
  return captured_stderr.Stop();
}

TEST(ExitBackstop, NamesTheSubscriptionsThatHoldTheShutdownUp) {
  Harness h;
  auto stuck = h.ticker->Subscribe("SampleMetrics");
  h.ticker->Stop();
  std::string out = Logged([&] {
    StartExitBackstop(h.ticker, "qb-ruruz-query", "1.7.916", h.Env());
    ASSERT_TRUE(h.clock.AwaitSleepers(1));
    h.clock.Advance(3999ms);
    EXPECT_FALSE(h.exits.TryRecv().ok());
    h.clock.Advance(1ms);
    auto code = h.exits.RecvUntil(runtime::SystemClock().Mono() + 10s);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code.value, 0);
  });
  EXPECT_THAT(out, HasSubstr("qb-ruruz-query version 1.7.916 exiting main. Some tickers didn't exit: [SampleMetrics]"));
  stuck->Unsubscribe();
}

TEST(ExitBackstop, WithEveryTickerGoneBlamesTheAggregatorSender) {
  Harness h;
  h.ticker->Stop();
  std::string out = Logged([&] {
    StartExitBackstop(h.ticker, "qb-ruruz-query", "1.7.916", h.Env());
    ASSERT_TRUE(h.clock.AwaitSleepers(1));
    h.clock.Advance(4s);
    ASSERT_TRUE(h.exits.RecvUntil(runtime::SystemClock().Mono() + 10s).ok());
  });
  EXPECT_THAT(out, HasSubstr("qb-ruruz-query version 1.7.916 exiting main. SendToAggregator didn't exit."));
}

TEST(ExtraDeviceSniffer, EndsTheProcessTenSecondsAfterItsCapture) {
  Harness h;
  runtime::Chan<bool> release(1);
  std::string out = Logged([&] {
    StartExtraDeviceSniffer(
        h.ticker, "eth1", [&] { (void)release.Recv(); }, h.Env());
    for (int i = 0; i < 1000 && !h.ticker->IsSubscribed("sniffer.Run.eth1"); i++) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(h.ticker->IsSubscribed("sniffer.Run.eth1")) << "the capture holds the ticker's finish";
    release.Send(true);
    ASSERT_TRUE(h.clock.AwaitSleepers(1));
    EXPECT_FALSE(h.ticker->IsSubscribed("sniffer.Run.eth1"));
    h.clock.Advance(9999ms);
    EXPECT_FALSE(h.exits.TryRecv().ok());
    h.clock.Advance(1ms);
    auto code = h.exits.RecvUntil(runtime::SystemClock().Mono() + 10s);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code.value, 0);
  });
  EXPECT_THAT(out, HasSubstr("Forcing exit from eth1 sniffer\n"));
}

}  // namespace
}  // namespace qb::snifferagent
