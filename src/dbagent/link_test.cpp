#include "dbagent/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "checkin/checkin.h"
#include "npipe/npipe.h"
#include "runtime/clock.h"
#include "runtime/go.h"
#include "runtime/text.h"
#include "support/fixtures.h"
#include "support/log.h"
#include "support/tempdir.h"

extern char** environ;

namespace qb::dbagent {
namespace {

using namespace std::chrono_literals;
using api_client::QuerySample;
using api_client::SampleQueue;
using common::MetricAgentData;
using runtime::Chan;
using runtime::Signal;

// Peer runs the stand-in metrics agent of tests/peers, written from the
// stream's documentation alone, and talks to it a line at a time.
class Peer {
 public:
  explicit Peer(const std::string& path, std::vector<std::string> opts = {}) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     (qb::test::SourceDir() / "tests/peers/metrics_agent.py").string()};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(path);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    close(to_);
    close(from_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Line gives the peer's next line; "" after 10 s without one.
  std::string Line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "";
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Do sends one command and gives the peer's last line of answer; the
  // lines before it (values read) go to `values`.
  std::string Do(const std::string& cmd, std::vector<nlohmann::json>* values = nullptr) {
    const std::string line = cmd + "\n";
    EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      std::string l = Line();
      if (l.empty() || l[0] != '{') return l;
      if (values) values->push_back(nlohmann::json::parse(l));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    metricsAgentName = "qb-ruruz-metrics";
    env_.connect.registry = &reg_;
  }
  void TearDown() override { metricsAgentName = "queryagent"; }

  std::string PipePath() { return dir_.path + "/qb-ruruz-metrics_42/ipc"; }

  // Start runs the link on a task of its own.
  void Start(SampleQueue* samples, Chan<MetricAgentData>* state) {
    runtime::Go("link",
                [this, samples, state] { ConnectToMetrics(samples, done_, dir_.path, 42, state, exit_, env_); });
  }
  bool Done() { return done_.RecvUntil(runtime::SystemClock().Mono() + 10s).value == std::optional<int>(1); }

  qb::test::TempDir dir_{"link_test"};
  checkin::Registry reg_;
  LinkEnv env_;
  Chan<int> done_{1};
  Signal exit_;
};

std::shared_ptr<const QuerySample> QuerySampleOf(uint64_t query, std::string text) {
  auto s = std::make_shared<QuerySample>();
  s->Query = query;
  s->Host = 42;
  s->Ts = 1700000000;
  s->Latency = 0.5;
  s->Text = std::move(text);
  return s;
}

TEST_F(LinkTest, SamplesReachThePeerAndAreDescribedAgainAfterItRestarts) {
  Peer peer(PipePath());
  ASSERT_EQ(peer.Line(), "listening");
  SampleQueue samples(16);
  Chan<MetricAgentData> state(16);
  Start(&samples, &state);
  ASSERT_EQ(peer.Do("accept"), "accepted");

  for (uint64_t q = 1; q <= 3; ++q) samples.Send(QuerySampleOf(q, "select " + std::to_string(q)));
  std::vector<nlohmann::json> got;
  ASSERT_EQ(peer.Do("read 3", &got), "read");
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["type"], "QuerySample");
    const nlohmann::json want = {{"Query", i + 1},
                                 {"Host", 42},
                                 {"Ts", 1700000000},
                                 {"Latency", 0.5},
                                 {"Text", "select " + std::to_string(i + 1)}};
    EXPECT_EQ(got[i]["fields"], want);  // zero fields absent
  }
  EXPECT_EQ(reg_.Status("forwardSamples"), "OK");

  // Type 0 is only a sign of life; Type 5 is forwarded.
  ASSERT_EQ(peer.Do("send 0 a b"), "sent");
  ASSERT_EQ(peer.Do("send 5 n v"), "sent");
  auto d = state.RecvUntil(runtime::SystemClock().Mono() + 10s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value->Type, 5);
  EXPECT_EQ(d.value->Name, "n");
  EXPECT_EQ(d.value->Value, "v");

  // The peer restarts: a new connection, described afresh (the peer fails
  // on a value whose type was not described on its connection).
  ASSERT_EQ(peer.Do("close"), "closed");
  ASSERT_EQ(peer.Do("accept"), "accepted");
  samples.Send(QuerySampleOf(4, "x"));
  got.clear();
  ASSERT_EQ(peer.Do("read 1", &got), "read");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["fields"]["Query"], 4);

  // Samples queued at shutdown still go out, then the link ends.
  samples.Send(QuerySampleOf(5, "y"));
  samples.Send(QuerySampleOf(6, "z"));
  samples.Close();
  got.clear();
  ASSERT_EQ(peer.Do("read 2", &got), "read");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["fields"]["Query"], 6);
  EXPECT_TRUE(Done());
  EXPECT_EQ(state.Len(), 0u);
  EXPECT_EQ(reg_.Status("connectToMetrics"), "ExitedOK");
  EXPECT_EQ(reg_.Status("forwardSamples"), "ExitedOK");
  EXPECT_EQ(reg_.Status("collectServerVars"), "Exited");
}

// The end of the metrics agent's stream is a warning when the metrics agent
// hangs up, and only a debug line when the link closes the connection
// itself, as the ordered shutdown does at the end of every run.
TEST_F(LinkTest, OnlyAPeerThatHangsUpDrawsTheWarning) {
  Peer peer(PipePath());
  ASSERT_EQ(peer.Line(), "listening");
  SampleQueue samples(4);
  qb::test::LogLines logs;
  Start(&samples, nullptr);
  ASSERT_EQ(peer.Do("accept"), "accepted");
  ASSERT_EQ(peer.Do("close"), "closed");
  ASSERT_EQ(peer.Do("accept"), "accepted");  // redialled: the hang-up was read
  samples.Close();
  EXPECT_TRUE(Done());
  const std::string text = logs.Take();
  std::vector<std::string> ends;
  for (std::string_view l : runtime::SplitAll(text, "\n")) {
    if (l.find("error reading server vars") == std::string_view::npos) continue;
    ends.emplace_back(l.substr(l.find('[')));
  }
  // The link's own close ends the read with EOF or, when the descriptor is
  // already gone, with "bad file descriptor": either way no warning.
  const std::string pid = "pid[" + std::to_string(getpid()) + "] ";
  ASSERT_EQ(ends.size(), 2u) << text;
  EXPECT_EQ(ends[0], "[WARN] " + pid + "error reading server vars: EOF");
  EXPECT_TRUE(
      ends[1].starts_with("[DEBUG] " + pid + "error reading server vars after the link closed the connection: "))
      << ends[1];
}

TEST_F(LinkTest, WithoutSamplesOnlyTheAgentsRecordsAreRead) {
  Peer peer(PipePath());
  ASSERT_EQ(peer.Line(), "listening");
  Chan<MetricAgentData> state(16);
  Start(nullptr, &state);
  ASSERT_EQ(peer.Do("accept"), "accepted");
  ASSERT_EQ(peer.Do("send 7 k v"), "sent");
  auto d = state.RecvUntil(runtime::SystemClock().Mono() + 10s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value->Type, 7);
  EXPECT_EQ(reg_.Status("forwardSamples"), "");
  exit_.Close();
  EXPECT_TRUE(Done());
  EXPECT_EQ(peer.Do("silent"), "silent");
}

TEST_F(LinkTest, UndecodableBytesRedial) {
  Peer peer(PipePath());
  ASSERT_EQ(peer.Line(), "listening");
  Start(nullptr, nullptr);
  for (const char* bytes : {"c1", "920980", "dd7fffffff"}) {
    ASSERT_EQ(peer.Do("accept"), "accepted") << bytes;
    ASSERT_EQ(peer.Do(std::string("raw ") + bytes), "sent");
  }
  ASSERT_EQ(peer.Do("accept"), "accepted");
  exit_.Close();
  EXPECT_TRUE(Done());
}

TEST_F(LinkTest, APeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  ASSERT_EQ(chmod(dir_.path.c_str(), 0755), 0);
  Peer peer(PipePath(), {"--uid", "65534"});
  ASSERT_EQ(peer.Line(), "listening");
  SampleQueue samples(4);
  samples.Send(QuerySampleOf(1, "secret"));
  Start(&samples, nullptr);
  ASSERT_EQ(peer.Do("accept"), "accepted");
  EXPECT_EQ(peer.Do("silent"), "silent");  // hung up on, nothing written
  for (int i = 0; i < 1000 && reg_.Status("connectToMetrics") != "Error"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reg_.Status("connectToMetrics"), "Error");
  exit_.Close();
  EXPECT_TRUE(Done());
  EXPECT_EQ(reg_.Status("forwardSamples"), "");
}

// PauseClock counts the reads of the link's clock. With a dial of the test's
// own that always fails, the link reads its clock only to pause before the
// next dial, which it does once it has recorded the failure.
class PauseClock final : public runtime::Clock {
 public:
  runtime::WallTime Now() override { return runtime::SystemClock().Now(); }
  runtime::MonoTime Mono() override {
    ++reads;
    return runtime::SystemClock().Mono();
  }
  bool Park(runtime::Waiter& w, runtime::MonoTime deadline) override {
    return runtime::SystemClock().Park(w, deadline);
  }
  std::atomic<int> reads{0};
};

// The driver's exit signal ends the link whether it closed before the link
// started or while it dials a missing pipe. Closed before, it races the
// link's first dial: the link may dial once, and records the failure unless
// the exit overtakes it. Closed while the link pauses after a failed dial,
// the failure is always on record.
TEST_F(LinkTest, TheExitSignalEndsALinkWithoutPeer) {
  for (bool before : {true, false}) {
    checkin::Registry reg;
    std::atomic<int> dials{0};
    Signal dialling;
    PauseClock clock;
    LinkEnv env;
    env.connect.registry = &reg;
    env.connect.clock = &clock;
    env.connect.dial = [&](const npipe::PipeAddr& addr) -> runtime::Result<std::shared_ptr<xnet::Conn>> {
      EXPECT_EQ(addr.path, PipePath());
      ++dials;
      dialling.Close();
      return runtime::Error("Timed out waiting for pipe '" + addr.name + "' to come available");
    };
    Signal exit;
    Chan<int> done(1);
    SampleQueue samples(4);
    if (before) exit.Close();
    runtime::Go("link", [&] { ConnectToMetrics(&samples, done, dir_.path, 42, nullptr, exit, env); });
    if (!before) {
      dialling.Wait();
      for (int i = 0; i < 1000 && clock.reads == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GT(clock.reads, 0);
      exit.Close();
    }
    EXPECT_EQ(done.RecvUntil(runtime::SystemClock().Mono() + 10s).value, std::optional<int>(1)) << before;
    EXPECT_LE(dials.load(), 1) << before;
    const bool failureRecorded = clock.reads > 0;
    EXPECT_TRUE(dials > 0 || !failureRecorded) << before;
    EXPECT_EQ(reg.Status("connectToMetrics"), failureRecorded ? "Exited" : "ExitedOK") << before;
  }
}

// FailingConn takes no bytes; a read waits until it is closed.
class FailingConn final : public xnet::Conn {
 public:
  runtime::Status Close() override {
    closed.Close();
    return {};
  }
  std::string LocalAddr() const override { return "failing"; }
  std::string RemoteAddr() const override { return "failing"; }
  xnet::IoResult Read(void*, size_t) override {
    closed.Wait();
    return {0, runtime::Error::Eof()};
  }
  runtime::Status SetDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetReadDeadline(runtime::MonoTime) override { return {}; }
  runtime::Status SetWriteDeadline(runtime::MonoTime) override { return {}; }
  xnet::IoResult Write(const void*, size_t) override { return {0, runtime::Error("broken pipe")}; }
  Signal closed;
};

// A sample whose write failed is lost: the next connection starts with the
// descriptions and the sample after it.
TEST_F(LinkTest, ASampleWhoseWriteFailedIsNotSentAgain) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  npipe::PipeAddr addr{R"(\\.\pipe\test)", "/nowhere"};
  auto ours = std::make_shared<npipe::PipeConn>(fds[0], addr);
  auto theirs = std::make_shared<npipe::PipeConn>(fds[1], addr);
  std::atomic<int> dials{0};
  env_.connect.dial = [&](const npipe::PipeAddr&) -> runtime::Result<std::shared_ptr<xnet::Conn>> {
    if (++dials == 1) return std::shared_ptr<xnet::Conn>(std::make_shared<FailingConn>());
    return std::shared_ptr<xnet::Conn>(ours);
  };
  SampleQueue samples(4);
  samples.Send(QuerySampleOf(1, "lost"));
  samples.Send(QuerySampleOf(2, "kept"));
  Start(&samples, nullptr);

  msgpack::unpacker unp;
  std::vector<msgpack::object_handle> msgs;
  while (msgs.size() < 4) {
    unp.reserve_buffer(4096);
    xnet::IoResult r = theirs->Read(unp.buffer(), 4096);
    ASSERT_TRUE(r.ok()) << r.err.error().message();
    unp.buffer_consumed(r.n);
    msgpack::object_handle oh;
    while (unp.next(oh)) msgs.push_back(std::move(oh));
  }
  ASSERT_EQ(msgs.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(msgs[i].get().via.array.size, 4u);  // descriptions first
  const msgpack::object& value = msgs[3].get();
  ASSERT_EQ(value.via.array.size, 2u);
  EXPECT_EQ(value.via.array.ptr[1].via.map.ptr[0].val.as<uint64_t>(), 2u);
  samples.Close();
  EXPECT_TRUE(Done());
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(reg_.Status("forwardSamples"), "ExitedOK");
}

TEST(MetricsPipePath, JoinsRunDirNameAndHost) {
  struct Case {
    const char* name;
    const char* run_dir;
    uint64_t host;
    const char* want;
  };
  const Case cases[] = {
      {"queryagent", "/tmp/x", 42, "/tmp/x/queryagent_42/ipc"},
      {"qb-ruruz-metrics", "/var/run/quillbarrow", 42, "/var/run/quillbarrow/qb-ruruz-metrics_42/ipc"},
      {"qb-ruruz-metrics", "/var/run/quillbarrow/", 18446744073709551615u,
       "/var/run/quillbarrow/qb-ruruz-metrics_18446744073709551615/ipc"},
  };
  for (const Case& c : cases) {
    metricsAgentName = c.name;
    EXPECT_EQ(MetricsPipePath(c.run_dir, c.host), c.want);
  }
  metricsAgentName = "queryagent";
  EXPECT_EQ(supportIPv6.String(), "auto");
  EXPECT_TRUE(supportIPv6.Set("true").ok());
  EXPECT_FALSE(supportIPv6.Set("maybe").ok());
  EXPECT_TRUE(supportIPv6.Set("auto").ok());
  EXPECT_TRUE(debugQueryIDs.empty());
}

}  // namespace
}  // namespace qb::dbagent
