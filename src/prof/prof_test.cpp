#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "support/stderr.h"

#ifdef QB_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace qb::prof {
namespace {

using ::testing::EndsWith;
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

// ProfileRun is what an uploader did over a number of intervals, cut after
// the last: the profiles it sent, by kind, and its log.
struct ProfileRun {
  runtime::Status status;
  std::vector<std::pair<std::string, std::string>> sent;
  std::string log;
};

// RunProfileIntervals runs the uploader of `option` for `intervals` intervals
// of `interval`; the web API refuses the first upload.
ProfileRun RunProfileIntervals(
    const std::string& option, runtime::Duration interval, int intervals, const std::function<void()>& during = [] {}) {
  runtime::FakeClock clock;
  runtime::Signal cut;
  std::mutex mu;
  ProfileRun run;
  Sender send = [&](std::string_view kind, std::string_view data) {
    std::lock_guard<std::mutex> g(mu);
    api_client::Reply r;
    if (run.sent.empty()) r.Err = runtime::Error("HTTP Status Code: 500 Internal Server Error");
    run.sent.emplace_back(kind, data);
    return r;
  };
  log::SetLevel(log::kInfo);
  qb::test::CaptureStderr captured_stderr;
  auto done = std::async(std::launch::async, [&] { return ProfileWith(option, send, clock, &cut); });
  for (int i = 0; i < intervals; i++) {
    if (!clock.AwaitSleepers(1)) break;
    during();
    clock.Advance(interval);
    for (int w = 0; w < 5000; w++) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (static_cast<int>(run.sent.size()) > i) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(clock.AwaitSleepers(1));
  cut.Close();
  run.status = done.get();
  run.log = captured_stderr.Stop();
  return run;
}

std::vector<std::string> SentKinds(const ProfileRun& run) {
  std::vector<std::string> kinds;
  for (const auto& [kind, data] : run.sent) kinds.push_back(kind);
  return kinds;
}

#ifdef QB_HAVE_GPERFTOOLS
TEST(Profile, UploadsEveryIntervalAndGoesOnAfterAFailedUpload) {
  ProfileRun run = RunProfileIntervals("cpu/30s", 30s, 2);
  EXPECT_EQ(run.status.error().message(), "prof: stopped");
  EXPECT_EQ(SentKinds(run), (std::vector<std::string>{"cpu", "cpu"}));
  EXPECT_THAT(run.log, HasSubstr("will send cpu profile every 30s"));
  EXPECT_THAT(run.log, HasSubstr("[WARN] pid["));
  EXPECT_THAT(run.log, HasSubstr("error sending cpu profile: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_THAT(run.log, HasSubstr("sent cpu profile"));
}
#endif

// Heap profiles need tcmalloc as the allocator: builds that link it upload
// them, the others (sanitizers, fuzzing) refuse the kind.
TEST(Profile, HeapProfilesWhereTcmallocIsTheAllocator) {
#ifdef QB_HAVE_TCMALLOC
  // A block live at the end of the second interval shows in its profile
  // (a block above the period is always sampled), which happens only if
  // tcmalloc serves the allocation.
  constexpr size_t kBlock = 64 << 20;
  std::unique_ptr<char[]> block;
  int interval = 0;
  ProfileRun run = RunProfileIntervals("heap/30s", 30s, 2, [&] {
    if (interval++ == 1) block = std::make_unique<char[]>(kBlock);
  });
  EXPECT_EQ(run.status.error().message(), "prof: stopped");
  // The sampling period is back at the library's own (off).
  std::string after;
  MallocExtension::instance()->GetHeapSample(&after);
  EXPECT_THAT(after, StartsWith("%warn"));
  ASSERT_EQ(SentKinds(run), (std::vector<std::string>{"heap", "heap"}));
  EXPECT_THAT(run.log, HasSubstr("will send heap profile every 30s"));
  EXPECT_THAT(run.log, HasSubstr("error sending heap profile: HTTP Status Code: 500 Internal Server Error"));
  EXPECT_THAT(run.log, HasSubstr("sent heap profile"));
  for (const auto& [kind, data] : run.sent) {
    EXPECT_THAT(data, StartsWith("heap profile: "));
    EXPECT_THAT(data.substr(0, data.find('\n')), EndsWith("@ heap_v2/4096"));
  }
  // "heap profile: <objects>: <bytes> [<objects>: <bytes>] @ heap_v2/4096",
  // the sizes of the sampled objects unscaled
  auto in_use = [](const std::string& profile) {
    size_t colon = profile.find(':', std::string_view("heap profile:").size());
    return std::stoull(profile.substr(colon + 1));
  };
  EXPECT_LT(in_use(run.sent[0].second), kBlock);
  EXPECT_GE(in_use(run.sent[1].second), kBlock);
#else
  qb::test::CaptureStderr captured_stderr;
  runtime::FakeClock clock;
  runtime::Status st = ProfileWith(
      "heap/1s", [](std::string_view, std::string_view) { return Ok(); }, clock);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "prof: profile type 'heap' is not supported by this build");
  EXPECT_THAT(captured_stderr.Stop(), Not(HasSubstr("will send")));
#endif
}

}  // namespace
}  // namespace qb::prof
