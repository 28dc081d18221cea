#include "checkin/checkin.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ts/ts.h"
#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/log.h"
#include "support/stderr.h"
#include "support/timezone.h"

namespace qb::checkin {
namespace {

using api_client::AgentStatus;
using api_client::AgentTaskStatus;
using api_client::ApiResponse;
using api_client::Reply;
using core::ts::Ts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

Reply ReplyWith(int code, std::string status) {
  Reply r;
  r.Response = ApiResponse{code, std::move(status), {}};
  return r;
}

Reply Failure(std::string message) {
  Reply r;
  r.Err = runtime::Error(std::move(message));
  return r;
}

// FakeApi records every check-in and event; `during` runs inside a request.
class FakeApi : public ApiClient {
 public:
  struct CheckInCall {
    uint64_t host;
    std::string agent;
    AgentStatus status;
  };

  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) override {
    {
      std::lock_guard<std::mutex> g(mu);
      checkins.push_back({host, std::string(agent), status});
    }
    if (during) during();
    return reply;
  }
  Reply CreateEvent(api_client::Event& event) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(event);
    return reply;
  }

  std::mutex mu;
  std::vector<CheckInCall> checkins;
  std::vector<api_client::Event> events;
  Reply reply = ReplyWith(200, "200 OK");
  std::function<void()> during;
};

// Recorder collects what a State's subscriber is told.
struct Recorder {
  Subscriber Fn() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(s);
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// OnOtherTask runs fn on a task of its own and says whether it finished
// within a few seconds: a lock held by the caller would keep it waiting.
bool OnOtherTask(std::function<void()> fn) {
  auto done = std::make_shared<runtime::Signal>();
  runtime::Go("probe", [fn = std::move(fn), done] {
    fn();
    done->Close();
  });
  return done->WaitUntil(runtime::SystemClock().Mono() + 5s);
}

const AgentTaskStatus* Task(const AgentStatus& s, const std::string& name) {
  for (const auto& t : s.Tasks) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

TEST(CheckinUpdate, ExitIsStoredByThePreviousStatus) {
  struct Case {
    std::vector<std::string> before;  // statuses recorded first
    std::string stored;
  };
  const Case cases[] = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // stored as "ExitedOK"
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},  // after "ExitedWarn"
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},  // after "Exited"
      {{"Exited", "Error"}, "Exited"},
  };
  runtime::FakeClock clock;
  Registry reg(clock);
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "task" + std::to_string(n++);
    for (const std::string& s : c.before) reg.Update(name, s, "ev");
    std::string trace = ::testing::PrintToString(c.before);
    EXPECT_EQ(reg.Update(name, kExited, ""), c.stored) << trace;
    EXPECT_EQ(reg.Status(name), c.stored) << trace;
  }
}

TEST(CheckinUpdate, EntryKeepsOnlyTheLatestEventAndTime) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto api = std::make_shared<FakeApi>();
  reg.Setup("agent", "1.0", "1.0 abc", api);
  reg.Update("t", kError, "broken pipe");
  clock.Advance(5s);
  reg.Update("t", kOK, "");
  reg.Send(1);
  const AgentTaskStatus* t = Task(api->checkins.at(0).status, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "OK");
  EXPECT_EQ(t->Event, "");
  EXPECT_EQ(t->Ts, core::ts::Now(clock));
}

// Each row drives a fresh State and lists what its subscriber is told.
TEST(CheckinState, StatusTransitions) {
  struct Case {
    std::string name;
    std::function<void(State&)> drive;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"exit", [](State& s) { s.Exit(); }, {"ExitedOK"}},
      {"ok-exit",
       [](State& s) {
         s.Ok();
         s.Exit();
       },
       {"OK", "ExitedOK"}},
      {"warn-exit",
       [](State& s) {
         s.Warn("slow");
         s.Exit();
       },
       {"Warn", "ExitedWarn"}},
      {"error-exit",
       [](State& s) {
         s.Error("x");
         s.Exit();
       },
       {"Error", "Exited"}},
      {"unfinished-exit",
       [](State& s) {
         s.Unfinished("creds");
         s.Exit();
       },
       {"Unfinished", "Exited"}},
      {"error-ok-exit",
       [](State& s) {
         s.Error("");
         s.Ok();
         s.Exit();
       },
       {"Error", "OK", "ExitedOK"}},
      {"condok",
       [](State& s) {
         s.CondOk(true);
         s.CondOk(false);
         s.CondOk(true);
       },
       {"OK", "Error", "OK"}},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock;
    Registry reg(clock);
    auto st = reg.Start(c.name);
    EXPECT_EQ(st->Get(), "Started");
    EXPECT_EQ(st->Name(), c.name);
    Recorder rec;
    st->Subscribe(rec.Fn());
    c.drive(*st);
    EXPECT_EQ(rec.Seen(), c.told) << c.name;
    EXPECT_EQ(st->Get(), c.told.back()) << c.name;
    EXPECT_EQ(reg.Status(c.name), c.told.back()) << c.name;
  }
}

TEST(CheckinState, EventTextTravelsWithTheStatus) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto api = std::make_shared<FakeApi>();
  reg.Setup("agent", "1.0", "", api);
  auto st = reg.Start("w");
  st->Warn("queue full");
  reg.Send(1);
  const AgentTaskStatus* t = Task(api->checkins.at(0).status, "w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "Warn");
  EXPECT_EQ(t->Event, "queue full");
  st->CondOk(false);
  reg.Send(1);
  t = Task(api->checkins.at(1).status, "w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "Error");
  EXPECT_EQ(t->Event, "");
}

TEST(CheckinState, StatusAfterExitRaisesAndRestartGivesAFreshState) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto st = reg.Start("pcap");
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.message(), "checkin OK for exited pcap");
  }
  EXPECT_THROW(st->Exit(), runtime::Fault);
  EXPECT_EQ(reg.Status("pcap"), "ExitedOK");

  auto again = reg.Start("pcap");
  EXPECT_EQ(reg.Status("pcap"), "Started");
  again->Warn("w");
  EXPECT_EQ(again->Get(), "Warn");
}

TEST(CheckinRun, NormalEndAndFaultEnd) {
  runtime::FakeClock clock;
  Registry reg(clock);

  auto ok = reg.Start("ok");
  Recorder okRec;
  ok->Subscribe(okRec.Fn());
  checkin::Run(*ok, [&] { ok->Ok(); });
  EXPECT_THAT(okRec.Seen(), ElementsAre("OK", "ExitedOK"));

  auto bad = reg.Start("bad");
  Recorder badRec;
  bad->Subscribe(badRec.Fn());
  try {
    checkin::Run(*bad, [&] {
      bad->Ok();
      throw std::runtime_error("disk gone");
    });
    FAIL() << "the fault did not continue";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk gone");
  }
  EXPECT_THAT(badRec.Seen(), ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(reg.Status("bad"), "Exited");
}

TEST(CheckinSetup, BuildRevisionAndStatusRecord) {
  struct Case {
    std::string build;
    std::string sha;
  };
  const Case cases[] = {
      {"", ""},
      {"1.7.916", ""},
      {" 0123abc", ""},
      {"1.7.916 0123abc", "0123abc"},
      {"go1.21 linux 77aa", "77aa"},
      {"1.7.916 ", ""},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock;
    Registry reg(clock);
    auto api = std::make_shared<FakeApi>();
    Ts started = core::ts::Now(clock);
    reg.Setup("qb-ruruz-query", "1.7.916", c.build, api);
    clock.Advance(90s);
    reg.Update("a", kOK, "");
    reg.Update("b", kWarn, "slow");
    reg.Send(0x1234567890);
    ASSERT_EQ(api->checkins.size(), 1u);
    const FakeApi::CheckInCall& call = api->checkins[0];
    EXPECT_EQ(call.host, 0x1234567890u);
    EXPECT_EQ(call.agent, "qb-ruruz-query");
    EXPECT_EQ(call.status.Sha, c.sha) << c.build;
    EXPECT_EQ(call.status.Pid, ::getpid());
    EXPECT_EQ(call.status.Version, "1.7.916");
    EXPECT_EQ(call.status.Started, started);
    EXPECT_EQ(call.status.Ts, started + 90);
    EXPECT_EQ(call.status.Tasks.size(), 2u);
  }
}

TEST(CheckinSend, OutcomeLines) {
  struct Case {
    Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {ReplyWith(200, "200 OK"), "checkin OK"},
      {ReplyWith(204, "204 No Content"), "checkin failed with http status 204 204 No Content"},
      {Failure("HTTP Status Code: 500 Internal Server Error [sending 99 bytes]"),
       "[WARN] pid[" + std::to_string(::getpid()) +
           "] checkin failed: HTTP Status Code: 500 Internal Server Error [sending 99 bytes]"},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock;
    Registry reg(clock);
    auto api = std::make_shared<FakeApi>();
    api->reply = c.reply;
    reg.Setup("agent", "1", "", api);
    reg.Update("t", kOK, "");
    qb::test::CaptureStderr captured_stderr;
    reg.Send(1);
    std::string out = captured_stderr.Stop();
    EXPECT_THAT(out, HasSubstr(c.line));
    EXPECT_EQ(reg.Status("t"), "OK");  // a failure changes nothing
  }
}

TEST(CheckinSend, BeforeSetupIsAFault) {
  runtime::FakeClock clock;
  Registry reg(clock);
  EXPECT_THROW(reg.Send(1), runtime::Fault);
}

// TickClock reads as the tick that SendLoop took last from its pre-filled
// queue, plus the time a send takes, so the loop runs on the test's task
// without races.
class TickClock : public runtime::Clock {
 public:
  TickClock(const std::vector<runtime::WallTime>& ticks, core::polytick::TickChan& ch, runtime::Duration latency)
      : ticks_(ticks), ch_(ch), latency_(latency) {}
  runtime::WallTime Now() override {
    size_t taken = ticks_.size() - ch_.Len();
    return ticks_[taken == 0 ? 0 : taken - 1] + latency_;
  }
  runtime::MonoTime Mono() override { return runtime::MonoTime(Now().time_since_epoch()); }
  bool Park(runtime::Waiter&, runtime::MonoTime) override { return false; }

 private:
  const std::vector<runtime::WallTime>& ticks_;
  core::polytick::TickChan& ch_;
  runtime::Duration latency_;
};

// RunLoop feeds SendLoop one tick per second from `first` for `count`
// seconds and returns the seconds at which it sent a check-in.
std::vector<Ts> RunLoop(Ts first, int count, uint64_t host, runtime::Duration latency = 0s,
                        runtime::Duration fraction = 0s) {
  std::vector<runtime::WallTime> ticks;
  for (Ts i = 0; i < static_cast<Ts>(count); ++i) ticks.push_back(core::ts::Time(first + i) + fraction);
  core::polytick::TickChan ch(ticks.size());
  for (auto t : ticks) ch.Send(t);
  ch.Close();
  TickClock clock(ticks, ch, latency);
  Registry reg(clock);
  std::vector<Ts> sent;
  auto api = std::make_shared<FakeApi>();
  api->during = [&] { sent.push_back(static_cast<Ts>(core::ts::Now(clock) - latency / 1s)); };
  reg.Setup("agent", "1", "", api);
  reg.SendLoop(host, ch);
  return sent;
}

TEST(CheckinSendLoop, FirstTickSendsThenOncePerMinuteAtTheHostsSecond) {
  const Ts m0 = 1'700'000'040;  // a whole minute
  ASSERT_EQ(m0 % 60, 0u);
  // The salt is the host id's low 32 bits.
  const uint64_t host = (uint64_t{0xabc} << 32) | 7;
  Ts d1 = core::ts::RandomlyWithin(m0 + 60, 60, {7});
  Ts d2 = core::ts::RandomlyWithin(m0 + 120, 60, {7});
  Ts d3 = core::ts::RandomlyWithin(m0 + 180, 60, {7});
  ASSERT_TRUE(d1 != m0 + 60 && d2 != m0 + 120);  // no send ending on a whole minute here
  EXPECT_THAT(RunLoop(m0 + 20, 220, host, 0s, 999ms), ElementsAre(m0 + 20, d1, d2, d3));
}

TEST(CheckinSendLoop, DueSecondOfHost12IsFixed) {
  // The second is wire-visible timing; a change of the draw must show here.
  EXPECT_THAT(RunLoop(1'700'000'000, 100, 12), ElementsAre(1'700'000'000, 1'700'000'093));
  // A send that ends exactly on the minute draws from that same minute.
  EXPECT_THAT(RunLoop(1'700'000'000, 100, 12, 40s), ElementsAre(1'700'000'000, 1'700'000'093));
}

TEST(CheckinSendLoop, DebugLineNamesTheNextDueSecondInLocalTime) {
  qb::test::TimeZone zone("XST-5:30");
  qb::test::LogLines logs;
  (void)RunLoop(1'700'000'000, 1, 12);
  // Three operands of a line print: the tab, the text and the time.
  EXPECT_THAT(logs.Take(), HasSubstr("] \t Checkin done! Go again at 2023-11-15 03:44:53 +0530 XST\n"));
}

TEST(CheckinSendLoop, SendEndingOnAWholeMinuteMayRunAgainAtTheNextTick) {
  const Ts m = 1'700'000'040;
  // A host whose drawn second is the minute's first.
  uint32_t salt = 0;
  for (; salt < 10000; ++salt) {
    if (core::ts::RandomlyWithin(m, 60, {salt}) == m) break;
  }
  ASSERT_LT(salt, 10000u);
  // The tick before the minute sends, the send ends on the minute, so the next
  // due second is the minute itself: the very next tick.
  std::vector<Ts> sent = RunLoop(m - 1, 3, salt, 1s);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], m - 1);
  EXPECT_EQ(sent[1], m);
}

TEST(CheckinEvents, StartupAndShutdown) {
  runtime::FakeClock clock;
  FakeApi api;
  qb::test::CaptureStderr captured_stderr;
  SendStartupEvent(api, 42, "qb-ruruz-query", "1.7.916", clock);
  SendShutdownEvent(api, 42, "qb-ruruz-query 1.7.916 stopped: signal received (interrupt)", clock);
  api.reply = Failure("connection refused");
  SendStartupEvent(api, 42, "qb-ruruz-query", "1.7.916", clock);
  SendShutdownEvent(api, 42, "bye", clock);
  std::string out = captured_stderr.Stop();

  ASSERT_EQ(api.events.size(), 4u);
  const api_client::Event& up = api.events[0];
  EXPECT_EQ(up.Type, "Agent Startup");
  EXPECT_EQ(up.Level, "info");
  EXPECT_EQ(up.Host, 42u);
  EXPECT_EQ(up.Start, core::ts::Now(clock));
  EXPECT_EQ(up.Message, "qb-ruruz-query starting version 1.7.916");
  EXPECT_EQ(up.UUID.size(), 32u);
  const api_client::Event& down = api.events[1];
  EXPECT_EQ(down.Type, "Agent Shutdown");
  EXPECT_EQ(down.Message, "qb-ruruz-query 1.7.916 stopped: signal received (interrupt)");
  EXPECT_NE(down.UUID, up.UUID);

  EXPECT_THAT(out, HasSubstr("sent agent startup event to API"));
  EXPECT_THAT(out, HasSubstr("sending shutdown event"));
  EXPECT_THAT(out, HasSubstr("could not send agent startup event to API\n"));
  EXPECT_THAT(out, HasSubstr("could not send shutdown event: connection refused"));
}

// The watcher parks on this clock; it outlives every watcher task.
runtime::FakeClock& WatcherClock() {
  static auto* clock = new runtime::FakeClock();
  return *clock;
}

TEST(CheckinTimeout, OneTimeoutPerLapseAndAWarningAtMostOncePerMinute) {
  runtime::FakeClock& clock = WatcherClock();
  Registry reg(clock);
  auto told = std::make_shared<runtime::Chan<std::string>>(16);
  auto st = reg.StartWithTimeout("slow", 10s);
  st->Subscribe([told](const std::string& s) { told->Send(s); });
  auto next = [&] {
    auto r = told->RecvUntil(runtime::SystemClock().Mono() + 5s);
    return r.ok() ? r.value : std::string("<nothing>");
  };

  qb::test::CaptureStderr captured_stderr;
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(10s);
  EXPECT_EQ(next(), "Timeout");
  EXPECT_EQ(reg.Status("slow"), "Timeout");

  // The watcher is parked again once it has told the subscriber; a status
  // starts a new lapse.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  st->Ok();
  EXPECT_EQ(next(), "OK");
  clock.Advance(10s);
  EXPECT_EQ(next(), "Timeout");
  ASSERT_TRUE(clock.AwaitSleepers(1));
  st->Exit();
  EXPECT_EQ(next(), "Exited");
  std::string out = captured_stderr.Stop();
  // Two lapses 10 s apart: one warning.
  size_t first = out.find("checkin timeout for slow");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("checkin timeout for slow", first + 1), std::string::npos);
}

TEST(CheckinTimeout, StartWithoutTimeoutStartsNoWatcher) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto st = reg.Start("plain");
  EXPECT_EQ(clock.Sleepers(), 0u);
  st->Exit();
}

TEST(CheckinLocks, SubscriberMayTakeTheRegistryLock) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto st = reg.Start("a");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) {
    reg.Update("mirror-of-a", s, "");
    seen.push_back(reg.Status("a") + "/" + st->Get());
  });
  ASSERT_TRUE(OnOtherTask([&] {
    st->Warn("");
    st->Exit();
  }));
  EXPECT_THAT(seen, ElementsAre("Warn/Warn", "ExitedWarn/ExitedWarn"));
  EXPECT_EQ(reg.Status("mirror-of-a"), "ExitedWarn");
}

TEST(CheckinLocks, NoLockIsHeldDuringTheRequest) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto api = std::make_shared<FakeApi>();
  reg.Setup("agent", "1", "", api);
  auto st = reg.Start("t");
  bool reported = false;
  api->during = [&] { reported = OnOtherTask([&] { st->Ok(); }); };
  qb::test::CaptureStderr captured_stderr;
  reg.Send(1);
  captured_stderr.Stop();
  EXPECT_TRUE(reported);
  EXPECT_EQ(reg.Status("t"), "OK");
}

TEST(CheckinLocks, ConcurrentReportsAndSends) {
  runtime::FakeClock clock;
  Registry reg(clock);
  auto api = std::make_shared<FakeApi>();
  reg.Setup("agent", "1", "", api);
  constexpr int kTasks = 4;
  constexpr int kRounds = 500;
  runtime::WaitGroup wg;
  wg.Add(kTasks + 1);
  for (int i = 0; i < kTasks; ++i) {
    runtime::Go("reporter", [&, i] {
      auto st = reg.Start("task" + std::to_string(i));
      st->Subscribe([&](const std::string& s) { reg.Update("last", s, ""); });
      checkin::Run(*st, [&] {
        for (int r = 0; r < kRounds; ++r) {
          if (r % 3 == 0) {
            st->Warn("w");
          } else {
            st->Ok();
          }
        }
      });
      wg.Done();
    });
  }
  qb::test::CaptureStderr captured_stderr;
  runtime::Go("sender", [&] {
    for (int r = 0; r < kRounds; ++r) reg.Send(1);
    wg.Done();
  });
  wg.Wait();
  captured_stderr.Stop();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(reg.Status("task" + std::to_string(i)), "ExitedOK");
  EXPECT_EQ(api->checkins.size(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace qb::checkin
