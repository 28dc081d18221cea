#include "common/connect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/common.h"
#include "core/ident/ident.h"
#include "runtime/fault.h"
#include "runtime/go.h"
#include "runtime/select.h"
#include "support/stderr.h"
#include "support/tempdir.h"

namespace qb::common {
namespace {

using namespace std::chrono_literals;
using npipe::PipeConn;
using runtime::Chan;
using runtime::Error;
using runtime::FakeClock;
using runtime::Result;
using runtime::Signal;
using ConnPtr = std::shared_ptr<xnet::Conn>;

// Connected pipe ends: the manager gets `ours`, the test plays the peer on `theirs`.
struct Ends {
  std::shared_ptr<PipeConn> ours, theirs;
};
Ends MakeEnds() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  npipe::PipeAddr addr{R"(\\.\pipe\peer)", "/nowhere"};
  return {std::make_shared<PipeConn>(fds[0], addr), std::make_shared<PipeConn>(fds[1], addr)};
}

// FakePeer answers the manager's dials: with the queued answers in turn, then
// "no pipe". Every dial is announced on `dials`.
struct FakePeer {
  Chan<int> dials{100000};
  std::mutex mu;
  std::deque<std::function<Result<ConnPtr>()>> answers;
  int count = 0;

  void Answer(std::function<Result<ConnPtr>()> a) {
    std::lock_guard<std::mutex> lock(mu);
    answers.push_back(std::move(a));
  }
  std::shared_ptr<PipeConn> AnswerConn() {
    Ends e = MakeEnds();
    Answer([c = e.ours]() -> Result<ConnPtr> { return ConnPtr(c); });
    return e.theirs;
  }
  ConnectEnv Env(runtime::Clock* clock, checkin::Registry* reg) {
    ConnectEnv env;
    env.clock = clock;
    env.registry = reg;
    env.dial = [this](const npipe::PipeAddr& addr) -> Result<ConnPtr> {
      EXPECT_EQ(addr.name, "\\\\.\\pipe\\run_qb_ruruz_metrics_1_ipc");
      std::function<Result<ConnPtr>()> a;
      {
        std::lock_guard<std::mutex> lock(mu);
        dials.Send(++count);
        if (!answers.empty()) {
          a = std::move(answers.front());
          answers.pop_front();
        }
      }
      if (a) return a();
      return Error("no pipe");
    };
    return env;
  }
};

const std::string kSocket = "/run/qb-ruruz-metrics_1/ipc";

Launcher OnTask() {
  return [](std::function<void()> m) { runtime::Go("manager", std::move(m)); };
}

bool ReadsEof(PipeConn& c) {
  char b;
  xnet::IoResult r = c.Read(&b, 1);
  return !r.err.ok() && r.err.error().IsEof();
}

TEST(ConnectAgents, FixedQueryIds) {
  EXPECT_EQ(UnknownPreparedStatementID, core::ident::IDFromString("unknown prepared statement"));
  EXPECT_EQ(LoginQueryID, core::ident::IDFromString("login"));
  EXPECT_EQ(MalformedQueryID, core::ident::IDFromString("malformed query"));
  EXPECT_EQ(EmptyQueryID, core::ident::IDFromString(""));
}

TEST(ConnectAgents, Resolve) {
  auto r = resolve("/var/run/quillbarrow/qb-ruruz-metrics_42/ipc");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "\\\\.\\pipe\\var_run_quillbarrow_qb_ruruz_metrics_42_ipc");
  EXPECT_EQ(r->path, "/var/run/quillbarrow/qb-ruruz-metrics_42/ipc");
  struct Case {
    const char* socket;
    const char* name;
  };
  const Case cases[] = {
      {" \t/Run/X/ipc\n", R"(\\.\pipe\run_x_ipc)"},
      {"  /Tmp/A.b/qb-ruruz-metrics_7/ipc ", R"(\\.\pipe\tmp_a_b_qb_ruruz_metrics_7_ipc)"},
      {"/tmp/link_test.Ab9xYz/qb-ruruz-metrics_42/ipc", R"(\\.\pipe\tmp_link_test_ab9xyz_qb_ruruz_metrics_42_ipc)"},
  };
  for (const Case& c : cases) {
    r = resolve(c.socket);
    ASSERT_TRUE(r.ok()) << c.socket;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->path, c.socket);  // the socket file is the path as given
  }
  for (const char* bad : {"", "  \t", "   ", "///", "/run/?/ipc", "/x?y/qb-ruruz-metrics_42/ipc"}) {
    auto e = resolve(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().message(), "invalid socket name");
  }
}

TEST(ConnectAgents, AnEmptyListStartsNothing) {
  checkin::Registry reg;
  bool launched = false;
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true,
                                 [&](const std::function<void()>&) { launched = true; }, {}, {nullptr, &reg, {}});
  EXPECT_TRUE(link.exitCompleted->IsClosed());
  EXPECT_FALSE(launched);
  EXPECT_EQ(reg.Status("connectToMetrics"), "");
}

TEST(ConnectAgentsDeathTest, BadSocketPathsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto inline_launcher = [](const std::function<void()>& m) { m(); };
  auto fn = [](xnet::Conn&, Signal&) { return CommFuncQuit; };
  checkin::Registry reg;
  EXPECT_EXIT(ConnectAgents(" \t", "", true, inline_launcher, {fn}, {nullptr, &reg, {}}), testing::ExitedWithCode(1),
              "error resolving address:  \t invalid socket name");
  EXPECT_EXIT(ConnectAgents("/x?y/qb-ruruz-metrics_42/ipc", "", true, inline_launcher, {fn}, {nullptr, &reg, {}}),
              testing::ExitedWithCode(1),
              "error resolving address: /x\\?y/qb-ruruz-metrics_42/ipc invalid socket name");
  EXPECT_EXIT(ConnectAgents("ipc", "", false, inline_launcher, {fn}, {nullptr, &reg, {}}), testing::ExitedWithCode(1),
              "invalid socket path ipc");
}

// The listener's run directory is made by the rule of every file the agent
// opens by name: another user's link on the way, where others can write, is
// refused. A file below the link's target makes any listen there fail too,
// so that a walk that follows the link cannot wait for a peer.
TEST(ConnectAgentsDeathTest, ARunDirectoryThroughAPlantedLinkEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's link is made by lchown to uid 65534";
  qb::test::TempDir tmp("qb-rundir");
  const std::string shared = tmp.path + "/shared";
  const std::string secret = tmp.path + "/secret";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  tmp.Write("secret/sub", "");
  ASSERT_EQ(::symlink(secret.c_str(), (shared + "/run").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/run").c_str(), 65534, 65534), 0);
  auto inline_launcher = [](const std::function<void()>& m) { m(); };
  auto fn = [](xnet::Conn&, Signal&) { return CommFuncQuit; };
  checkin::Registry reg;
  EXPECT_EXIT(ConnectAgents(shared + "/run/sub/ipc", "", false, inline_launcher, {fn}, {nullptr, &reg, {}}),
              testing::ExitedWithCode(1),
              "error creating run dir: " + shared + "/run/sub: " + shared +
                  "/run is a symbolic link in a directory others can write");
}

TEST(ConnectAgents, DialsEvery250msAndWarnsEvery240thFailure) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  qb::test::CaptureStderr captured_stderr;
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, OnTask(),
                                 {[](xnet::Conn&, Signal&) { return CommFuncQuit; }}, peer.Env(&clock, &reg));
  for (int i = 1; i <= 480; ++i) {
    ASSERT_EQ(peer.dials.Recv(), i);
    ASSERT_TRUE(clock.AwaitSleepers(1));
    if (i == 1) {
      EXPECT_EQ(reg.Status("connectToMetrics"), "Error");
    }
    clock.Advance(250ms);
  }
  ASSERT_EQ(peer.dials.Recv(), 481);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // The exit request cuts the pause short; no further dial follows.
  link.exitRequest->Close();
  link.exitCompleted->Wait();
  std::string err = captured_stderr.Stop();
  size_t warnings = 0;
  for (size_t at = 0; (at = err.find("error dialing connection: no pipe", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 2u) << err;
  EXPECT_EQ(peer.dials.TryRecv().status, runtime::RecvStatus::kEmpty);
  EXPECT_EQ(reg.Status("connectToMetrics"), "Exited");
}

TEST(ConnectAgents, VerdictsRestartDropAndEnd) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  Chan<CommFuncExitcode> verdicts(1);
  Chan<std::string> reads(16);
  std::atomic<int> bCalls{0};
  // A reads until its connection fails (restart) or it reads "q" (done).
  CommFunc a = [&](xnet::Conn& c, Signal&) -> CommFuncExitcode {
    char buf[8];
    for (;;) {
      xnet::IoResult r = c.Read(buf, sizeof(buf));
      if (!r.err.ok()) return CommFuncRestart;
      std::string got(buf, r.n);
      reads.Send(got);
      if (got == "q") return CommFuncDone;
    }
  };
  // B returns the verdict the test gives it, or restarts with its connection.
  CommFunc b = [&](xnet::Conn&, Signal& restart) -> CommFuncExitcode {
    ++bCalls;
    CommFuncExitcode v = CommFuncRestart;
    runtime::Select sel;
    sel.Recv<CommFuncExitcode>(verdicts, [&](CommFuncExitcode got) { v = got; });
    sel.OnClose(restart);
    sel.Wait();
    return v;
  };
  std::shared_ptr<PipeConn> c1 = peer.AnswerConn();
  std::shared_ptr<PipeConn> c2 = peer.AnswerConn();
  std::shared_ptr<PipeConn> c3 = peer.AnswerConn();
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, OnTask(), {a, b}, peer.Env(&clock, &reg));

  // Restart from B after the connection lasted the retry pause: the
  // connection closes, A returns, the next dial comes at once.
  ASSERT_EQ(peer.dials.Recv(), 1);
  ASSERT_TRUE(c1->Write("1", 1).err.ok());
  EXPECT_EQ(reads.Recv(), "1");
  clock.Advance(250ms);
  verdicts.Send(CommFuncRestart);
  ASSERT_EQ(peer.dials.Recv(), 2);
  EXPECT_TRUE(ReadsEof(*c1));
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(reg.Status("connectToMetrics"), "OK");

  // B is done: A goes on, on the same connection.
  ASSERT_TRUE(c2->Write("2", 1).err.ok());
  EXPECT_EQ(reads.Recv(), "2");
  verdicts.Send(CommFuncDone);
  ASSERT_TRUE(c2->Write("3", 1).err.ok());
  EXPECT_EQ(reads.Recv(), "3");
  // The peer goes away: A restarts; B does not run on the next connection.
  clock.Advance(250ms);
  ASSERT_TRUE(c2->Close().ok());
  ASSERT_EQ(peer.dials.Recv(), 3);
  ASSERT_TRUE(c3->Write("4", 1).err.ok());
  EXPECT_EQ(reads.Recv(), "4");
  EXPECT_EQ(bCalls.load(), 2);

  // A, the last function, is done: the manager ends without an exit request.
  ASSERT_TRUE(c3->Write("q", 1).err.ok());
  EXPECT_EQ(reads.Recv(), "q");
  link.exitCompleted->Wait();
  EXPECT_TRUE(ReadsEof(*c3));
  EXPECT_EQ(peer.dials.TryRecv().status, runtime::RecvStatus::kEmpty);
  EXPECT_EQ(reg.Status("connectToMetrics"), "ExitedOK");
}

// A peer that accepts and hangs up at once is redialled only once the retry
// pause since the last dial is over, not in a tight loop.
TEST(ConnectAgents, AConnectionThatEndsAtOnceIsRedialledAfterThePause) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  CommFunc reader = [](xnet::Conn& c, Signal&) {
    char b;
    (void)c.Read(&b, 1);
    return CommFuncRestart;
  };
  std::shared_ptr<PipeConn> c1 = peer.AnswerConn();
  std::shared_ptr<PipeConn> c2 = peer.AnswerConn();
  std::shared_ptr<PipeConn> c3 = peer.AnswerConn();
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, OnTask(), {reader}, peer.Env(&clock, &reg));
  ASSERT_EQ(peer.dials.Recv(), 1);
  // The manager takes the time of the connection once the dial has returned
  // and then reports OK: only after that may the clock move.
  for (int i = 0; i < 10000 && reg.Status("connectToMetrics") != "OK"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(reg.Status("connectToMetrics"), "OK");
  clock.Advance(100ms);
  ASSERT_TRUE(c1->Close().ok());
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(149ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(peer.dials.TryRecv().status, runtime::RecvStatus::kEmpty);
  clock.Advance(1ms);
  ASSERT_EQ(peer.dials.Recv(), 2);
  EXPECT_EQ(reg.Status("connectToMetrics"), "OK");
  // Hung up at the very moment of the dial: the whole pause.
  ASSERT_TRUE(c2->Close().ok());
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(250ms);
  ASSERT_EQ(peer.dials.Recv(), 3);
  // The exit request cuts the pause short.
  ASSERT_TRUE(c3->Close().ok());
  ASSERT_TRUE(clock.AwaitSleepers(1));
  link.exitRequest->Close();
  link.exitCompleted->Wait();
  EXPECT_EQ(peer.dials.TryRecv().status, runtime::RecvStatus::kEmpty);
  EXPECT_EQ(reg.Status("connectToMetrics"), "ExitedOK");
}

TEST(ConnectAgents, QuitClosesTheConnectionAndEnds) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  std::shared_ptr<PipeConn> theirs = peer.AnswerConn();
  Signal otherReturned;
  CommFunc quit = [](xnet::Conn&, Signal&) { return CommFuncQuit; };
  CommFunc waiter = [&](xnet::Conn&, Signal& restart) {
    restart.Wait();
    otherReturned.Close();
    return CommFuncRestart;
  };
  AgentLink link = ConnectAgents(kSocket, "", true, OnTask(), {waiter, quit}, peer.Env(&clock, &reg));
  link.exitCompleted->Wait();
  EXPECT_TRUE(otherReturned.IsClosed());
  EXPECT_TRUE(ReadsEof(*theirs));
  EXPECT_EQ(peer.count, 1);
  // No check-in name: nothing reported.
  EXPECT_EQ(reg.Status(""), "");
}

TEST(ConnectAgents, AnExitRequestDuringADialEndsAfterIt) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  Signal release;
  Ends e = MakeEnds();
  peer.Answer([&]() -> Result<ConnPtr> {
    release.Wait();
    return ConnPtr(e.ours);
  });
  // The function may or may not get to run on the connection, depending on
  // whether the request is seen before the dial ends; either way it is told
  // to return.
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, OnTask(), {[&](xnet::Conn&, Signal& r) {
                                   r.Wait();
                                   return CommFuncRestart;
                                 }},
                                 peer.Env(&clock, &reg));
  ASSERT_EQ(peer.dials.Recv(), 1);
  link.exitRequest->Send(true);
  release.Close();
  link.exitCompleted->Wait();
  EXPECT_TRUE(ReadsEof(*e.theirs));
  EXPECT_EQ(peer.count, 1);
  EXPECT_EQ(reg.Status("connectToMetrics"), "ExitedOK");
}

TEST(ConnectAgents, ARunEndedByAFaultIsRunAgain) {
  checkin::Registry reg;
  FakePeer peer;
  peer.Answer([]() -> Result<ConnPtr> { throw runtime::Fault("dial broke"); });
  std::shared_ptr<PipeConn> theirs = peer.AnswerConn();
  // The default launcher: the panic-rate supervisor runs the manager again.
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, {}, {[](xnet::Conn& c, Signal&) {
                                   EXPECT_TRUE(c.Write("x", 1).err.ok());
                                   return CommFuncQuit;
                                 }},
                                 peer.Env(nullptr, &reg));
  link.exitCompleted->Wait();
  EXPECT_EQ(peer.count, 2);
  char b;
  EXPECT_TRUE(theirs->Read(&b, 1).err.ok());
  EXPECT_TRUE(ReadsEof(*theirs));
  EXPECT_EQ(reg.Status("connectToMetrics"), "ExitedOK");
}

TEST(ConnectAgents, AFaultedRunLeavesTheExitToTheNextRun) {
  FakeClock clock;
  checkin::Registry reg(clock);
  FakePeer peer;
  peer.Answer([]() -> Result<ConnPtr> { throw runtime::Fault("dial broke"); });
  AgentLink link = ConnectAgents(kSocket, "connectToMetrics", true, {},
                                 {[](xnet::Conn&, Signal&) { return CommFuncQuit; }}, peer.Env(&clock, &reg));
  // The supervisor runs the manager again, which goes on dialling; the
  // faulted run's end does not complete the link.
  ASSERT_EQ(peer.dials.Recv(), 1);
  ASSERT_EQ(peer.dials.Recv(), 2);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(link.exitCompleted->IsClosed());
  EXPECT_EQ(reg.Status("connectToMetrics"), "Error");
  link.exitRequest->Close();
  link.exitCompleted->Wait();
  EXPECT_EQ(peer.count, 2);
  EXPECT_EQ(reg.Status("connectToMetrics"), "Exited");
}

// CountingConn counts its closes; a read waits until the first.
class CountingConn final : public xnet::Conn {
 public:
  runtime::Status Close() override {
    closes++;
    closed.Close();
    return {};
  }
  std::string LocalAddr() const override { return "counting"; }
  std::string RemoteAddr() const override { return "counting"; }
  xnet::IoResult Read(void*, size_t) override {
    closed.Wait();
    return {0, Error::Eof()};
  }
  runtime::Status SetDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetReadDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetWriteDeadline(runtime::MonoTime) override { return {}; }
  xnet::IoResult Write(const void*, size_t n) override { return {n, {}}; }

  std::atomic<int> closes{0};
  Signal closed;
};

// Worker, manager and exit watcher race for the connection: a reader that
// restarts when the connection fails, a function that quits, and the
// caller's exit request all at once. The connection is closed exactly once.
TEST(ConnectAgents, EachConnectionIsClosedOnce) {
  for (int round = 0; round < 50; ++round) {
    FakeClock clock;
    checkin::Registry reg(clock);
    FakePeer peer;
    auto conn = std::make_shared<CountingConn>();
    peer.Answer([conn]() -> Result<ConnPtr> { return ConnPtr(conn); });
    Signal go;
    CommFunc reader = [](xnet::Conn& c, Signal&) {
      char b;
      (void)c.Read(&b, 1);
      return CommFuncRestart;
    };
    CommFunc quitter = [&](xnet::Conn&, Signal&) {
      go.Wait();
      return CommFuncQuit;
    };
    AgentLink link = ConnectAgents(kSocket, "", true, OnTask(), {reader, quitter}, peer.Env(&clock, &reg));
    ASSERT_EQ(peer.dials.Recv(), 1);
    go.Close();
    link.exitRequest->Close();
    link.exitCompleted->Wait();
    EXPECT_EQ(conn->closes.load(), 1) << round;
    EXPECT_EQ(peer.count, 1) << round;
  }
}

TEST(ConnectAgents, MulticloseFiresOnceAndCountsEveryRaise) {
  multicloseChanType sig("restartActive2");
  EXPECT_FALSE(sig.isClosed());
  runtime::WaitGroup wg;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    runtime::Go("raise", [&] {
      sig.close();
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_TRUE(sig.isClosed());
  EXPECT_TRUE(sig.Ch.IsClosed());
  EXPECT_EQ(sig.exiting.load(), 8u);
  EXPECT_EQ(sig.Name, "restartActive2");
}

TEST(ConnectAgents, ConninfoOperationsGiveNothing) {
  MetricAgentData d{5, "host", "db1:9042"};
  EXPECT_EQ(d.DecodeConninfoHost(), "");
  EXPECT_FALSE(d.IsConninfoImportant());
}

class ConnectAgentsPipe : public testing::Test {
 protected:
  qb::test::TempDir dir_{"connect_test"};
};

TEST_F(ConnectAgentsPipe, DialsARealPipe) {
  checkin::Registry reg;
  const std::string socket = dir_.path + "/qb-ruruz-metrics_7/ipc";
  ASSERT_EQ(mkdir((dir_.path + "/qb-ruruz-metrics_7").c_str(), 0700), 0);
  auto addr = resolve(socket);
  ASSERT_TRUE(addr.ok());
  auto listener = npipe::Listen(*addr);
  ASSERT_TRUE(listener.ok());
  AgentLink link = ConnectAgents(socket, "connectToMetrics", true, {}, {[](xnet::Conn& c, Signal&) {
                                   EXPECT_NE(c.RemoteAddr().find("qb_ruruz_metrics_7_ipc"), std::string::npos);
                                   EXPECT_TRUE(c.Write("hi", 2).err.ok());
                                   return CommFuncQuit;
                                 }},
                                 {nullptr, &reg, {}});
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  char buf[2];
  xnet::IoResult r = (*conn)->Read(buf, 2);
  EXPECT_EQ(std::string(buf, r.n), "hi");
  link.exitCompleted->Wait();
  EXPECT_EQ(reg.Status("connectToMetrics"), "ExitedOK");
}

TEST_F(ConnectAgentsPipe, ListensAndServesEachClient) {
  checkin::Registry reg;
  const std::string socket = dir_.path + "/run/sub/ipc";  // directories made on the way
  CommFunc echo = [](xnet::Conn& c, Signal&) -> CommFuncExitcode {
    char b;
    xnet::IoResult r = c.Read(&b, 1);
    if (!r.err.ok() || !c.Write(&b, 1).err.ok()) return CommFuncRestart;
    return CommFuncRestart;  // one byte per client
  };
  AgentLink link = ConnectAgents(socket, "server", false, {}, {echo}, {nullptr, &reg, {}});
  auto addr = resolve(socket);
  ASSERT_TRUE(addr.ok());
  for (char c : {'a', 'b'}) {
    auto conn = npipe::DialTimeout(*addr, 10s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE((*conn)->Write(&c, 1).err.ok());
    char back = 0;
    EXPECT_TRUE((*conn)->Read(&back, 1).err.ok());
    EXPECT_EQ(back, c);
    EXPECT_TRUE(ReadsEof(**conn));
  }
  struct stat st;
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  link.exitRequest->Close();
  link.exitCompleted->Wait();
  EXPECT_EQ(reg.Status("server"), "ExitedOK");
}

}  // namespace
}  // namespace qb::common
