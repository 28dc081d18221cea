#include "core/signals/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "log/log.h"
#include "support/stderr.h"

namespace qb::core::signals {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// SlowApi answers the shutdown event when released, with `reply`.
class SlowApi : public checkin::ApiClient {
 public:
  api_client::Reply CheckIn(uint64_t, std::string_view, const api_client::AgentStatus&) override { return {}; }
  api_client::Reply CreateEvent(api_client::Event& event) override {
    std::unique_lock<std::mutex> g(mu);
    events.push_back(event);
    cv.notify_all();
    cv.wait(g, [&] { return released; });
    return reply;
  }
  // AwaitEvent waits until the event task is inside CreateEvent, past its
  // last use of the test's clock.
  bool AwaitEvent() {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return !events.empty(); });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<api_client::Event> events;
  api_client::Reply reply;
};

ShutdownSettings Settings(const std::shared_ptr<SlowApi>& api) {
  return ShutdownSettings{api, 42, "qb-ruruz-query", "1.7.916", {}};
}

const qb::signals::Signal kInterrupt{SIGINT};

TEST(ReportTermination, EventThatEndsInTimeIsSent) {
  struct Case {
    const char* name;
    api_client::Reply reply;
    const char* logged;
  };
  api_client::Reply failed;
  failed.Err = runtime::Error("connection refused");
  for (const Case& c : {Case{"posted", {}, "sending shutdown event"},
                        Case{"failed", failed, "could not send shutdown event: connection refused"}}) {
    SCOPED_TRACE(c.name);
    auto api = std::make_shared<SlowApi>();
    api->reply = c.reply;
    api->Release();
    runtime::FakeClock clock;
    qb::log::SetLevel(qb::log::kInfo);
    qb::test::CaptureStderr captured_stderr;
    std::string status = ReportTermination(Settings(api), kInterrupt, clock);
    std::string out = captured_stderr.Stop();
    EXPECT_EQ(status, "[event:sent]");
    EXPECT_THAT(out, HasSubstr(c.logged));
    EXPECT_THAT(out, HasSubstr("qb-ruruz-query version 1.7.916 exiting on interrupt [event:sent] \n"));
    ASSERT_EQ(api->events.size(), 1u);
    EXPECT_EQ(api->events[0].Type, "Agent Shutdown");
    EXPECT_EQ(api->events[0].Message, "qb-ruruz-query 1.7.916 stopped: signal received (interrupt)");
    EXPECT_EQ(api->events[0].Host, 42u);
  }
}

TEST(ReportTermination, SilentApiTimesOutAfterFiveAndAHalfSeconds) {
  auto api = std::make_shared<SlowApi>();
  runtime::FakeClock clock;
  auto result = std::async(std::launch::async,
                           [&] { return ReportTermination(Settings(api), qb::signals::Signal{SIGTERM}, clock); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ASSERT_TRUE(api->AwaitEvent());
  clock.Advance(5499ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(result.get(), "[event:timeout]");
  api->Release();
}

}  // namespace
}  // namespace qb::core::signals
