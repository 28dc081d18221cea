#include "common/aggregator/aggregator.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkin/checkin.h"
#include "core/aggregator/wire_testing.h"
#include "runtime/go.h"
#include "support/log.h"

namespace qb::common::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kPath = "/var/run/quillbarrow/qb-aggregator/ipc.gob";

// JumpClock never waits: a sleep moves it straight to its deadline. It keeps
// the monotonic offset of every sleep's end.
class JumpClock final : public runtime::Clock {
 public:
  runtime::WallTime Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return runtime::WallTime(std::chrono::seconds(1'700'000'000)) + (mono_ - start_);
  }
  runtime::MonoTime Mono() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  bool Park(runtime::Waiter&, runtime::MonoTime deadline) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (deadline > mono_) mono_ = deadline;
    wakes_.push_back(mono_ - start_);
    return false;
  }
  std::vector<runtime::Duration> Wakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return wakes_;
  }
  runtime::Duration Elapsed() { return Mono() - start_; }

 private:
  std::mutex mu_;
  const runtime::MonoTime start_{std::chrono::hours(1)};
  runtime::MonoTime mono_ = start_;
  std::vector<runtime::Duration> wakes_;
};

// The default list, and the same with a listener standing in for the
// aggregator: the probe sends nothing either way.
TEST(Probe, DefaultListSkipsThePathAtOnceAndUsesUdp) {
  core::aggregator::testing::Listener l;
  for (const std::string& udp : {std::string("127.0.0.1:8034"), l.address()}) {
    qb::test::LogLines logs;
    JumpClock clock;
    EXPECT_EQ(probeAggregatorURIs({kPath, udp}, clock), udp);
    EXPECT_TRUE(clock.Wakes().empty()) << "waited before giving the path up";
    const std::string text = logs.Text();
    const size_t ignoring = text.find("Ignoring aggregator URI " + kPath + ": socket type not supported by OS\n");
    const size_t using_ = text.find("Using aggregator URI " + udp + "\n");
    ASSERT_NE(ignoring, std::string::npos) << text;
    ASSERT_NE(using_, std::string::npos) << text;
    EXPECT_LT(ignoring, using_);
  }
  EXPECT_FALSE(l.Recv(20).has_value()) << "the probe sent a datagram";
}

// An address that never resolves is tried every 300 ms until more than
// 3,999,999,999 ns have passed: attempts at 0, 0.3, ..., 4.2 s.
TEST(Probe, UnusableAddressesShareOneBudget) {
  struct Case {
    std::vector<std::string> uris;
    size_t sleeps;
  };
  const Case cases[] = {
      {{"nosuchhost"}, 14},
      {{"nosuchhost", "127.0.0.1"}, 14},  // the second gets one attempt
      {{kPath, "nosuchhost"}, 14},
  };
  for (const Case& c : cases) {
    qb::test::LogLines logs;
    JumpClock clock;
    EXPECT_EQ(probeAggregatorURIs(c.uris, clock), std::nullopt);
    const auto wakes = clock.Wakes();
    ASSERT_EQ(wakes.size(), c.sleeps);
    for (size_t i = 0; i < wakes.size(); ++i) EXPECT_EQ(wakes[i], 300ms * static_cast<int>(i + 1));
    EXPECT_EQ(clock.Elapsed(), 4200ms);
    const std::string text = logs.Text();
    for (const std::string& uri : c.uris) {
      EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI " + uri + ": ")) << uri;
    }
    EXPECT_THAT(text, HasSubstr("Ignoring aggregator URI nosuchhost: address nosuchhost: missing port in address\n"));
  }
}

TEST(Probe, ALaterAddressIsUsedAfterTheBudgetIsSpent) {
  core::aggregator::testing::Listener l;
  JumpClock clock;
  // A name this machine cannot resolve fails fast; the listener is next.
  EXPECT_EQ(probeAggregatorURIs({"127.0.0.1", l.address()}, clock), l.address());
  EXPECT_EQ(clock.Elapsed(), 4200ms);
}

TEST(SendToAggregator, RunsTheSenderAndExitsItsCheckin) {
  for (bool binary : {true, false}) {
    core::aggregator::testing::Listener l;
    core::telemetry::StatsQueue stats(4);
    core::aggregator::DoneQueue done(1);
    JumpClock clock;
    core::telemetry::Sample s;
    s.Host = 9;
    s.Timestamp = 1'600'000'000;  // long past: sent at once
    s.Points["a.b"] = {"a.b", 2.5, 'g'};
    stats.Send(std::move(s));
    stats.Close();
    runtime::Signal finished;
    runtime::Go("aggregator", [&] {
      SendToAggregator({kPath, l.address()}, binary, "qb-ruruz-query", stats, &done, {&clock, 3});
      finished.Close();
    });
    ASSERT_TRUE(done.RecvUntil(runtime::SystemClock().Mono() + 10s).ok());
    ASSERT_TRUE(finished.WaitUntil(runtime::SystemClock().Mono() + 10s));
    EXPECT_EQ(checkin::Default().Status(kCheckinName), "ExitedOK");
    size_t points = 0;
    for (const std::string& d : l.Drain()) {
      auto pts = binary ? core::aggregator::testing::DecodeBinbuf(d) : core::aggregator::testing::DecodeText(d);
      ASSERT_TRUE(pts.has_value());
      points += pts->size();
    }
    EXPECT_EQ(points, 2u) << binary;  // the point and the count point
  }
}

TEST(SendToAggregatorDeathTest, NoUsableAddressEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        JumpClock clock;
        core::telemetry::StatsQueue stats(1);
        SendToAggregator({kPath, "nosuchhost"}, true, "qb-ruruz-query", stats, nullptr, {&clock, 1});
      },
      ::testing::ExitedWithCode(1),
      "Ignoring aggregator URI /var/run/quillbarrow/qb-aggregator/ipc.gob: socket type not supported by OS\n"
      ".*Ignoring aggregator URI nosuchhost: address nosuchhost: missing port in address\n"
      ".*\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs\n$");
}

}  // namespace
}  // namespace qb::common::aggregator
