#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "log/log.h"
#include "support/stderr.h"

namespace qb::prof {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

api_client::Reply Ok() { return {}; }

TEST(Profile, BadOptionsEndItBeforeAnnouncing) {
  struct Case {
    const char* option;
    const char* error;
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"a/b/c", "prof: option 'a/b/c' isn't type/duration"},
      {"cpu/x", "prof: bad duration in option 'cpu/x': "},
      {"foo/1s", "prof: bad profile type in option 'foo/1s'"},
      {"mutex/1s", "prof: profile type 'mutex' is not supported by this build"},
      {"heap/1s", "prof: profile type 'heap' is not supported by this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    runtime::FakeClock clock;
    qb::test::CaptureStderr captured_stderr;
    runtime::Status st = ProfileWith(
        c.option, [](std::string_view, std::string_view) { return Ok(); }, clock);
    std::string out = captured_stderr.Stop();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(c.error));
    EXPECT_THAT(out, Not(HasSubstr("will send")));
  }
}

TEST(Profile, IntervalsBelowOneSecondAreBadDurations) {
  struct Case {
    const char* option;
    bool refused;
  };
  const Case cases[] = {
      {"cpu/-1s", true}, {"cpu/0s", true}, {"cpu/500ms", true}, {"cpu/999ms", true}, {"cpu/1s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    runtime::FakeClock clock;
    runtime::Signal cut;
    cut.Close();
    log::SetLevel(log::kInfo);
    qb::test::CaptureStderr captured_stderr;
    runtime::Status st = ProfileWith(
        c.option, [](std::string_view, std::string_view) { return Ok(); }, clock, &cut);
    std::string out = captured_stderr.Stop();
    ASSERT_FALSE(st.ok());
    if (c.refused) {
      EXPECT_THAT(st.error().message(), StartsWith(std::string("prof: bad duration in option '") + c.option + "': "));
      EXPECT_THAT(out, Not(HasSubstr("will send")));
    } else {
      EXPECT_THAT(st.error().message(), Not(HasSubstr("bad duration")));
      EXPECT_THAT(out, HasSubstr("will send cpu profile every 1s"));
    }
  }
}

#ifdef QB_HAVE_GPERFTOOLS
TEST(Profile, UploadsEveryIntervalAndGoesOnAfterAFailedUpload) {
  runtime::FakeClock clock;
  runtime::Signal cut;
  std::mutex mu;
  std::vector<std::string> kinds;
  int calls = 0;
  Sender send = [&](std::string_view kind, std::string_view) {
    std::lock_guard<std::mutex> g(mu);
    kinds.emplace_back(kind);
    api_client::Reply r;
    if (calls++ == 0) r.Err = runtime::Error("HTTP Status Code: 500 Internal Server Error");
    return r;
  };
  log::SetLevel(log::kInfo);
  qb::test::CaptureStderr captured_stderr;
  auto done = std::async(std::launch::async, [&] { return ProfileWith("cpu/30s", send, clock, &cut); });
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(30s);
    for (int w = 0; w < 5000; w++) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (static_cast<int>(kinds.size()) > i) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cut.Close();
  runtime::Status st = done.get();
  std::string out = captured_stderr.Stop();
  EXPECT_EQ(st.error().message(), "prof: stopped");
  EXPECT_EQ(kinds, (std::vector<std::string>{"cpu", "cpu"}));
  EXPECT_THAT(out, HasSubstr("will send cpu profile every 30s"));
  EXPECT_THAT(out, HasSubstr("[WARN] pid["));
  EXPECT_THAT(out, HasSubstr("error sending cpu profile: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_THAT(out, HasSubstr("sent cpu profile"));
}
#endif

}  // namespace
}  // namespace qb::prof
