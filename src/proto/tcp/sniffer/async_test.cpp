// Connection tasks: the capture modes' switch, the timer that hands over data
// left buffered (under a hand-driven clock), the fault handler and the end
// of the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "proto/pcap/pcap_testing.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/sniffer_testing.h"
#include "runtime/pool.h"
#include "runtime/signal.h"
#include "support/stderr.h"

namespace qb::proto::tcp::sniffer {
namespace {

using testing::Bytes;
using testing::Conversation;
using testing::Record;
using testing::ScriptedGenerator;
using testing::Segment;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

// CountingClock is a hand-driven clock that counts the waits parked on it,
// so a test knows a task has gone back to waiting before it moves time on.
class CountingClock final : public runtime::Clock {
 public:
  runtime::WallTime Now() override { return fake_.Now(); }
  runtime::MonoTime Mono() override { return fake_.Mono(); }
  bool Park(runtime::Waiter& w, runtime::MonoTime deadline) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++parks_;
      cv_.notify_all();
    }
    return fake_.Park(w, deadline);
  }
  bool AwaitParks(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return parks_ >= n; });
  }
  void Advance(runtime::Duration d) { fake_.Advance(d); }
  size_t Sleepers() { return fake_.Sleepers(); }
  bool AwaitSleepers(size_t n) { return fake_.AwaitSleepers(n); }

 private:
  runtime::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  int parks_ = 0;
};

// Latch blocks handler calls until released.
struct Latch {
  runtime::Signal entered, released;
  void Block() {
    entered.Close();
    released.Wait();
  }
};

// Bounded wait for a condition that another task makes true.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

struct Fixture {
  // Two workers whatever the processors of the test: a connection held up in
  // its handler must leave another one running, as the process's pool does
  // with more than one processor. First, so that it outlives the tasks.
  runtime::WorkerPool pool{2};
  std::shared_ptr<testing::Handlers> all = std::make_shared<testing::Handlers>();
  std::shared_ptr<ScriptedGenerator::Shared> sh = std::make_shared<ScriptedGenerator::Shared>();
  std::shared_ptr<runtime::Chan<ConnectionState>> events = std::make_shared<runtime::Chan<ConnectionState>>(1024);
  std::shared_ptr<TcpConnectionSniffer> s;
  CountingClock clock;
  std::thread runner;
  runtime::Signal done;

  void Start(std::vector<ScriptedGenerator::Step> steps, CapSyncMode mode, bool holdOpen, bool fakeClock,
             const std::string& device = "conns0") {
    auto r = NewSnifferOver(std::make_unique<ScriptedGenerator>(std::move(steps), holdOpen, sh),
                            testing::Device(device, {"10.0.0.5:9042"}), {}, testing::Factory(all));
    ASSERT_TRUE(r.ok());
    s = *r;
    s->reportIncompletePayload = true;
    s->syncMode = mode;
    s->ConnectionEvent = events;
    s->pool = &pool;
    if (fakeClock) s->clock = &clock;
    runner = std::thread([this] {
      s->Run(100);
      done.Close();
    });
  }
  // Finish breaks the loop and, under the hand-driven clock, moves time on
  // while the run waits for its connection tasks.
  void Finish() {
    nukeAllSniffers();
    for (int i = 0; i < 10000 && !done.IsClosed(); ++i) {
      if (clock.Sleepers() > 0) clock.Advance(milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(done.IsClosed());
    runner.join();
  }
};

std::vector<ScriptedGenerator::Step> Steps(const std::vector<Segment>& segs) {
  return testing::Steps(testing::Frames(segs));
}

TEST(AsyncConns, AutoModeSwitchesOnTheFirstBufferedPush) {
  Fixture f;
  Conversation c;
  Bytes q = Record("split request");
  std::vector<Segment> segs = {c.FromClient(Record("q1")), c.FromServer(Record("r1")),
                               c.FromClient(Bytes(q.begin(), q.begin() + 4)),
                               c.FromClient(Bytes(q.begin() + 4, q.end())), c.FromServer(Record("r2"))};
  std::vector<ScriptedGenerator::Step> steps = Steps(segs);
  int asyncBefore3 = -1, asyncBefore4 = -1;
  steps[2].before = [&] { asyncBefore3 = f.s->activeAsyncConns(); };
  steps[3].before = [&] { asyncBefore4 = f.s->activeAsyncConns(); };
  f.Start(std::move(steps), CapSyncMode::kModeAuto, false, false);
  ASSERT_TRUE(f.done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  f.runner.join();
  EXPECT_EQ(asyncBefore3, 0);  // consumed at once: still synchronous
  EXPECT_EQ(asyncBefore4, 1);  // the first half stayed buffered: moved to its task
  EXPECT_EQ(f.all->Drain(), (Lines{"10.0.0.1:52000 > q1", "10.0.0.1:52000 < r1", "10.0.0.1:52000 > split request",
                                   "10.0.0.1:52000 < r2"}));
}

// The capture hands a connection's packets on in runs; a batch may hold
// more of them than the queue has room for while the task is held up. The
// run then goes on as the task makes room, in order, and nothing is lost.
TEST(AsyncConns, ARunLongerThanTheQueueWaitsForRoomInOrder) {
  Fixture f;
  f.sh->framesPerBatch = 1000;
  Latch latch;
  f.all->hook = [&](testing::HandlerState&, bool) -> int {
    if (!latch.entered.IsClosed()) latch.Block();
    return -1;
  };
  Conversation c;
  std::vector<Segment> segs;
  Lines want;
  for (int i = 0; i < 250; ++i) {
    segs.push_back(c.FromClient(Record("q" + std::to_string(i))));
    want.push_back("10.0.0.1:52000 > q" + std::to_string(i));
  }
  std::vector<ScriptedGenerator::Step> steps = Steps(segs);
  // The task holds the first run of 32 and is stuck in the first packet;
  // three more runs and part of a fourth fill its queue of 100, so the run
  // that the capture gathers last before it waits ends at frame 159.
  runtime::Signal queueFilling;
  steps[159].before = [&] { queueFilling.Close(); };
  f.Start(std::move(steps), CapSyncMode::kModeAsync, false, false);
  const runtime::MonoTime limit = runtime::SystemClock().Mono() + std::chrono::seconds(10);
  ASSERT_TRUE(latch.entered.WaitUntil(limit));
  ASSERT_TRUE(queueFilling.WaitUntil(limit));
  latch.released.Close();
  ASSERT_TRUE(f.done.WaitUntil(limit));
  f.runner.join();
  EXPECT_EQ(f.all->Drain(), want);
}

// A fault on the capture task ends the run. What the capture had already
// gathered for a task in that batch still reaches it, as it would have had
// every packet been handed on at once (one frame a batch).
class AsyncFault : public ::testing::TestWithParam<size_t> {};
TEST_P(AsyncFault, WhatABatchGatheredForATaskReachesItWhenTheCaptureFails) {
  Fixture f;
  f.sh->framesPerBatch = GetParam();
  std::mutex mu;
  testing::HandlerState* first = nullptr;
  f.all->hook = [&](testing::HandlerState& st, bool) -> int {
    std::lock_guard<std::mutex> l(mu);
    if (first == nullptr) first = &st;
    if (&st != first) throw runtime::Fault("sync decoder broke");
    return -1;
  };
  Conversation a, b;
  b.cport = 52001;
  Bytes q = Record("split request");
  // a's split request moves it to its task; b's handler then fails on the
  // capture task in the same batch.
  std::vector<Segment> segs = {a.FromClient(Bytes(q.begin(), q.begin() + 4)),
                               a.FromClient(Bytes(q.begin() + 4, q.end())), a.FromClient(Record("a2")),
                               b.FromClient(Record("b1"))};
  qb::test::CaptureStderr captured_stderr;
  f.Start(Steps(segs), CapSyncMode::kModeAuto, false, false);
  ASSERT_TRUE(f.done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  f.runner.join();
  Lines got;
  Eventually([&] {
    for (std::string& l : f.all->Drain()) got.push_back(l);
    return got.size() >= 2;
  });
  captured_stderr.Stop();
  EXPECT_EQ(got, (Lines{"10.0.0.1:52000 > split request", "10.0.0.1:52000 > a2"}));
}
INSTANTIATE_TEST_SUITE_P(FramesPerBatch, AsyncFault, ::testing::Values(size_t{1}, size_t{1000}));

TEST(AsyncConns, AnIncompleteRequestIsForcedOutAfterTwelvePointSixSeconds) {
  Fixture f;
  Conversation c;
  Bytes q = Record("never finished");
  f.Start(Steps({c.FromClient(Bytes(q.begin(), q.begin() + 6))}), CapSyncMode::kModeAsync, true, true);
  ASSERT_TRUE(Eventually([&] { return f.all->Count() == 1 && !f.all->State(0)->Calls().empty(); }));
  int parks = 1;
  for (int waitMs : {200, 400, 800, 1600, 3200}) {
    ASSERT_TRUE(f.clock.AwaitParks(parks++));
    f.clock.Advance(milliseconds(waitMs));
  }
  ASSERT_TRUE(f.clock.AwaitParks(parks++));
  EXPECT_EQ(f.all->State(0)->Calls(), (Lines{"R-", "X", "Q@0 n=6"}));  // nothing offered yet
  f.clock.Advance(milliseconds(6400));
  ASSERT_TRUE(Eventually([&] { return f.all->State(0)->Calls().size() == 5; }));
  EXPECT_EQ(f.all->State(0)->Calls(), (Lines{"R-", "X", "Q@0 n=6", "Q@0 n=6", "Q-"}));
  f.Finish();
  EXPECT_EQ(f.s->activeAsyncConns(), 0);
}

TEST(AsyncConns, AGrowingResponseIsOfferedUnforcedAfterTheLastSegment) {
  Fixture f;
  Conversation c;
  Bytes r = Record("a response in three parts");
  std::vector<Segment> segs = {c.FromClient(Record("q")), c.FromServer(Bytes(r.begin(), r.begin() + 5)),
                               c.FromServer(Bytes(r.begin() + 5, r.begin() + 10)),
                               c.FromServer(Bytes(r.begin() + 10, r.begin() + 15))};
  std::vector<ScriptedGenerator::Step> steps = Steps(segs);
  // Each later segment comes 100 ms after the task went back to waiting.
  for (int i = 2; i < 4; ++i) {
    steps[static_cast<size_t>(i)].before = [&f, i] {
      ASSERT_TRUE(f.clock.AwaitParks(i - 1));
      f.clock.Advance(milliseconds(100));
    };
  }
  f.Start(std::move(steps), CapSyncMode::kModeAsync, true, true);
  ASSERT_TRUE(f.clock.AwaitParks(3));
  std::vector<std::string> before = f.all->State(0)->Calls();
  f.clock.Advance(milliseconds(200));
  ASSERT_TRUE(f.clock.AwaitParks(4));
  std::vector<std::string> after = f.all->State(0)->Calls();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), "R@3 n=15");  // the time of the latest segment, not forced: nothing dropped
  f.Finish();
  // The close flushed it (forced): dropped, then told without a reader.
  EXPECT_EQ(f.all->State(0)->Calls().back(), "C");
}

TEST(AsyncConns, AFaultRemovesOnlyItsOwnConnection) {
  Fixture f;
  Latch latch;
  f.all->hook = [&](testing::HandlerState& st, bool) -> int {
    if (&st == f.all->State(0).get()) {
      latch.Block();
      throw runtime::Fault("decoder broke");
    }
    return -1;
  };
  Conversation x;
  std::vector<Segment> segs = {x.FromClient(Record("x1")), x.FromClient({}, 0x011)};
  Conversation y;  // the same client endpoint, a new connection
  y.cseq = 90000;
  for (const Segment& s : y.Handshake()) segs.push_back(s);
  segs.push_back(y.FromClient(Record("y1")));
  std::vector<ScriptedGenerator::Step> steps = Steps(segs);
  qb::test::CaptureStderr captured_stderr;
  f.Start(std::move(steps), CapSyncMode::kModeAsync, true, false);
  ASSERT_TRUE(Eventually([&] { return f.all->Count() == 2 && f.all->State(1)->Calls().size() >= 3; }));
  latch.released.Close();
  ASSERT_TRUE(Eventually([&] { return f.s->activeAsyncConns() == 1; }));
  auto st = f.s->GetPacketStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->ConnTracked, 1u);
  f.Finish();
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("Recovered from panic: conns0 decoder broke"), std::string::npos) << log;
  EXPECT_EQ(f.all->Drain(), Lines{"10.0.0.1:52000 > y1"});
  EXPECT_EQ(testing::Events(*f.events), (std::vector<int>{2, 4, 1}));
}

TEST(AsyncConns, PacketsForAQueueClosedByAFaultAreDropped) {
  Fixture f;
  Latch latch;
  f.all->hook = [&](testing::HandlerState& st, bool) -> int {
    if (&st == f.all->State(0).get()) {
      latch.Block();
      throw runtime::Fault("stuck decoder");
    }
    return -1;
  };
  Conversation c;
  std::vector<Segment> segs = {c.FromClient(Record("first"))};
  // The task takes the first packet and blocks; 100 more fill its queue and
  // the capture waits to put the 101st.
  for (int i = 0; i < 101; ++i) segs.push_back(c.FromClient(Bytes{'z'}));
  std::vector<ScriptedGenerator::Step> steps = Steps(segs);
  // The fault may come only once the capture has found the connection for
  // the 101st packet: before that, it would remove the connection first and
  // the packet would open a new one. The capture counts a packet's bytes
  // under the lock it looks the connection up with, the lock the fault needs
  // to remove it, so a count that includes the 101st packet orders the look-up
  // before the removal.
  runtime::Signal full;
  uint64_t seenBefore101 = 0;
  steps[101].before = [&] {
    seenBefore101 = GetGlobalStats().ipv4.requestBytes;
    full.Close();
  };
  bool tracked101 = false;
  std::thread releaser([&] {
    full.Wait();
    tracked101 = Eventually([&] { return GetGlobalStats().ipv4.requestBytes != seenBefore101; });
    latch.released.Close();
  });
  // Once the task is gone, the client's next packet opens a new connection.
  Conversation again;
  again.cseq = c.cseq;
  ScriptedGenerator::Step last{testing::Frames({again.FromClient(Record("later"))})[0],
                               [&] { ASSERT_TRUE(Eventually([&] { return f.s->activeAsyncConns() == 0; })); }};
  steps.push_back(last);
  qb::test::CaptureStderr captured_stderr;
  f.Start(std::move(steps), CapSyncMode::kModeAsync, false, false);
  ASSERT_TRUE(f.done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(20)));
  f.runner.join();
  releaser.join();
  EXPECT_TRUE(tracked101);
  std::string log = captured_stderr.Stop();
  EXPECT_EQ(log.find("TCP sniffer exiting with panic"), std::string::npos) << log;
  EXPECT_EQ(testing::Events(*f.events), (std::vector<int>{2, 2}));
  EXPECT_EQ(f.all->Drain(), Lines{"10.0.0.1:52000 > later"});
}

TEST(AsyncConns, TheRunWaitsFiveSecondsForConnectionTasks) {
  Fixture f;
  Latch latch;
  f.all->hook = [&](testing::HandlerState&, bool) -> int {
    latch.Block();
    return -1;
  };
  Conversation c;
  qb::test::CaptureStderr captured_stderr;
  f.Start(Steps({c.FromClient(Record("q"))}), CapSyncMode::kModeAsync, false, true, "slowdev");
  ASSERT_TRUE(latch.entered.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  ASSERT_TRUE(f.clock.AwaitSleepers(1));  // the run waits for its task (blocked in the handler)
  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  f.runner.join();
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("[slowdev] TCP sniffer: exiting with 1 async conns still active"), std::string::npos) << log;
  latch.released.Close();
  EXPECT_TRUE(Eventually([&] { return f.s->activeAsyncConns() == 0; }));
}

// A task left behind by the end of the run does not keep its sniffer: it
// still ends, by a fault too, once the sniffer and its tables are gone.
TEST(AsyncConns, ATaskLeftBehindEndsAfterItsSnifferIsGone) {
  Fixture f;
  Latch latch;
  bool faulted = false;  // the final flush hands the request over again
  f.all->hook = [&](testing::HandlerState&, bool) -> int {
    if (faulted) return -1;
    faulted = true;
    latch.Block();
    throw runtime::Fault("late decoder");
  };
  Conversation c;
  qb::test::CaptureStderr captured_stderr;
  f.Start(Steps({c.FromClient(Record("q"))}), CapSyncMode::kModeAsync, false, true, "gonedev");
  ASSERT_TRUE(latch.entered.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  ASSERT_TRUE(f.clock.AwaitSleepers(1));
  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(10)));
  f.runner.join();
  std::weak_ptr<TcpConnectionSniffer> sniffer = f.s;
  f.s.reset();
  EXPECT_TRUE(sniffer.expired());
  latch.released.Close();
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> calls = f.all->State(0)->Calls();
    return !calls.empty() && calls.back() == "C";
  }));
  EXPECT_EQ(f.all->Drain(), Lines{"10.0.0.1:52000 > q"});
  std::string log = captured_stderr.Stop();
  EXPECT_NE(log.find("Recovered from panic: gonedev late decoder"), std::string::npos) << log;
}

// Thousands of connections, most of them alive at once, each sending
// requests split over segments: far more connection tasks than workers. Every
// connection must see its own traffic in order, whatever the mode, and the end
// of the file must wait for every task to drain.
TEST(AsyncConns, ManyConnectionsSeeTheSameTrafficInEveryMode) {
  constexpr size_t kConns = 3000;
  constexpr int kRounds = 3;
  std::vector<Conversation> cs(kConns);
  std::vector<Segment> segs;
  for (size_t i = 0; i < kConns; ++i) {
    cs[i].cport = static_cast<uint16_t>(20000 + i);
    for (const Segment& seg : cs[i].Handshake()) segs.push_back(seg);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < kConns; ++i) {
      const std::string tag = std::to_string(i) + "." + std::to_string(round);
      Bytes q = Record("query " + tag);
      segs.push_back(cs[i].FromClient(Bytes(q.begin(), q.begin() + 3)));
      segs.push_back(cs[i].FromClient(Bytes(q.begin() + 3, q.end())));
      segs.push_back(cs[i].FromServer(Record("rows " + tag)));
    }
  }
  for (size_t i = 0; i < kConns; ++i) segs.push_back(cs[i].FromClient({}, 0x011));
  pcap::testing::TempFile file;
  ASSERT_TRUE(pcap::testing::WritePcap(file.path(), 1, testing::Frames(segs)));

  std::map<std::string, Lines> want;
  for (CapSyncMode mode : {CapSyncMode::kModeSync, CapSyncMode::kModeAsync, CapSyncMode::kModeAuto}) {
    SCOPED_TRACE(CapSyncModeName(mode));
    auto all = std::make_shared<testing::Handlers>();
    auto events = std::make_shared<runtime::Chan<ConnectionState>>(4 * kConns);
    auto s = NewTcpDumpSniffer(file.path(), "10.0.0.5:9042", {}, testing::Factory(all));
    ASSERT_TRUE(s.ok());
    (*s)->reportIncompletePayload = true;
    (*s)->syncMode = mode;
    (*s)->ConnectionEvent = events;
    std::map<std::string, Lines> got;
    // The records are taken as they come, as the agent takes its events.
    std::thread reader([&] {
      while (std::optional<std::string> r = all->out.Recv()) got[r->substr(0, r->find(' '))].push_back(*r);
    });
    qb::test::CaptureStderr captured_stderr;
    (*s)->Run(2 * kConns);
    std::string log = captured_stderr.Stop();
    all->out.Close();
    reader.join();
    EXPECT_EQ(log.find("still active"), std::string::npos) << log;
    EXPECT_EQ((*s)->activeAsyncConns(), 0);
    ASSERT_EQ(got.size(), static_cast<size_t>(kConns));
    std::vector<int> ev = testing::Events(*events);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), static_cast<int>(ConnectionState::kOpenedBySyn)), kConns);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), static_cast<int>(ConnectionState::kClosedByFin)), kConns);
    if (mode == CapSyncMode::kModeSync) {
      want = got;
      EXPECT_EQ(want["10.0.0.1:20007"],
                (Lines{"10.0.0.1:20007 > query 7.0", "10.0.0.1:20007 < rows 7.0", "10.0.0.1:20007 > query 7.1",
                       "10.0.0.1:20007 < rows 7.1", "10.0.0.1:20007 > query 7.2", "10.0.0.1:20007 < rows 7.2"}));
    } else {
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
