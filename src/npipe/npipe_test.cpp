#include "npipe/npipe.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/tempdir.h"

namespace qb::npipe {
namespace {

using namespace std::chrono_literals;
using runtime::FakeClock;
using runtime::Signal;

class NpipeTest : public testing::Test {
 protected:
  PipeAddr Addr(const std::string& file = "ipc") { return {R"(\\.\pipe\test_)" + file, dir_.path + "/" + file}; }

  qb::test::TempDir dir_{"npipe_test"};
};

// Connected pair: a dialled end and the accepted end.
struct Pair {
  std::shared_ptr<PipeListener> listener;
  std::shared_ptr<PipeConn> client;
  std::shared_ptr<PipeConn> server;
};

Pair Connect(const PipeAddr& addr) {
  Pair p;
  auto l = Listen(addr);
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.listener = *l;
  auto c = DialTimeout(addr, 1s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = *c;
  auto s = p.listener->Accept();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = *s;
  return p;
}

TEST_F(NpipeTest, BytesBothWaysThenEofWhenThePeerCloses) {
  Pair p = Connect(Addr());
  EXPECT_EQ(p.client->LocalAddr(), "\\\\.\\pipe\\test_ipc");
  EXPECT_EQ(p.client->RemoteAddr(), "\\\\.\\pipe\\test_ipc");
  EXPECT_EQ(p.server->Addr().Network(), "pipe");

  xnet::IoResult w = p.client->Write("ping", 4);
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, 4u);
  char buf[16];
  xnet::IoResult r = p.server->Read(buf, sizeof(buf));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(std::string(buf, r.n), "ping");

  ASSERT_TRUE(p.server->Write("pong", 4).err.ok());
  r = p.client->Read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, r.n), "pong");

  ASSERT_TRUE(p.server->Close().ok());
  r = p.client->Read(buf, sizeof(buf));
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.err.ok());
  EXPECT_TRUE(r.err.error().IsEof());
  EXPECT_TRUE(p.client->Write("x", 1).err.error().IsEof() || !p.client->Write("x", 1).err.ok());
  // A closed connection cannot be closed again or used.
  EXPECT_FALSE(p.server->Close().ok());
  EXPECT_FALSE(p.server->Read(buf, sizeof(buf)).err.ok());
}

TEST_F(NpipeTest, WriteWritesEverythingWhileThePeerReadsSlowly) {
  Pair p = Connect(Addr());
  std::vector<char> out(4 << 20);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 4096);
  std::vector<char> in;
  Signal done;
  runtime::Go("reader", [&] {
    char buf[1000];
    for (;;) {
      xnet::IoResult r = p.server->Read(buf, sizeof(buf));
      in.insert(in.end(), buf, buf + r.n);
      if (!r.err.ok()) break;
    }
    done.Close();
  });
  xnet::IoResult w = p.client->Write(out.data(), out.size());
  EXPECT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, out.size());
  ASSERT_TRUE(p.client->Close().ok());
  done.Wait();
  EXPECT_TRUE(in == out);
}

TEST_F(NpipeTest, CloseWakesABlockedReaderAndWriter) {
  Pair p = Connect(Addr());
  // Fill the socket so the writer blocks as well as the reader.
  std::vector<char> big(16 << 20);
  xnet::IoResult read, write;
  runtime::WaitGroup wg;
  wg.Add(2);
  runtime::Go("reader", [&] {
    char buf[8];
    read = p.client->Read(buf, sizeof(buf));
    wg.Done();
  });
  runtime::Go("writer", [&] {
    write = p.client->Write(big.data(), big.size());
    wg.Done();
  });
  ASSERT_TRUE(p.client->Close().ok());
  wg.Wait();
  EXPECT_FALSE(read.err.ok());
  EXPECT_FALSE(write.err.ok());
  EXPECT_LT(write.n, big.size());
}

TEST_F(NpipeTest, ReadDeadlines) {
  Pair p = Connect(Addr());
  char buf[8];
  ASSERT_TRUE(p.client->SetReadDeadline(runtime::SystemClock().Mono() + 30ms).ok());
  xnet::IoResult r = p.client->Read(buf, sizeof(buf));
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(), "Pipe IO timed out waiting for '\\\\.\\pipe\\test_ipc'");
  EXPECT_TRUE(r.err.error().IsTimeout());

  // The zero time and past times set no limit: the read waits for data.
  for (runtime::MonoTime t : {xnet::kNoDeadline, runtime::MonoTime(runtime::SystemClock().Mono() - 1s)}) {
    ASSERT_TRUE(p.client->SetDeadline(t).ok());
    Signal got;
    xnet::IoResult late;
    runtime::Go("reader", [&] {
      late = p.client->Read(buf, sizeof(buf));
      got.Close();
    });
    ASSERT_TRUE(p.server->Write("z", 1).err.ok());
    got.Wait();
    EXPECT_TRUE(late.err.ok());
    EXPECT_EQ(late.n, 1u);
  }

  // A write deadline gives the same time-out on a full socket.
  std::vector<char> big(16 << 20);
  ASSERT_TRUE(p.client->SetWriteDeadline(runtime::SystemClock().Mono() + 200ms).ok());
  xnet::IoResult w = p.client->Write(big.data(), big.size());
  EXPECT_LT(w.n, big.size());
  EXPECT_EQ(w.err.error().message(), "Pipe IO timed out waiting for '\\\\.\\pipe\\test_ipc'");
}

TEST_F(NpipeTest, DialWaitsForTheServerUntilTheTimeout) {
  PipeAddr addr = Addr();
  FakeClock clock;

  // Nobody listens: tries every 100 ms, then gives up at the deadline.
  Signal done;
  runtime::Result<std::shared_ptr<PipeConn>> r = runtime::Error("unset");
  runtime::Go("dial", [&] {
    r = DialTimeout(addr, 250ms, clock);
    done.Close();
  });
  for (auto step : {100ms, 100ms}) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(step);
  }
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(49ms);  // the last wait ends 1 ms before the deadline
  clock.Advance(1ms);
  done.Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '\\\\.\\pipe\\test_ipc' to come available");

  // A server that comes up during the wait is reached on the next try.
  Signal done2;
  runtime::Go("dial", [&] {
    r = DialTimeout(addr, 1s, clock);
    done2.Close();
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  auto l = Listen(addr);
  ASSERT_TRUE(l.ok());
  clock.Advance(100ms);
  done2.Wait();
  ASSERT_TRUE(r.ok()) << r.error().message();

  // No time at all: no attempt, even though the server is there.
  r = DialTimeout(addr, 0ms, clock);
  EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '\\\\.\\pipe\\test_ipc' to come available");
}

// Every way a dial runs out of time, with the error flagged as a time-out:
// no time left at all makes no attempt, even with a server there.
TEST_F(NpipeTest, DialTimeOuts) {
  auto l = Listen(Addr("up"));
  ASSERT_TRUE(l.ok());
  struct Case {
    const char* what;
    PipeAddr addr;
    runtime::Duration timeout;
  };
  const Case cases[] = {
      {"no socket file", Addr("missing"), 1ms},
      {"time-out 0", Addr("up"), 0ms},
      {"time-out -1 ms", Addr("up"), -1ms},
  };
  for (const Case& c : cases) {
    auto r = DialTimeout(c.addr, c.timeout);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '" + c.addr.name + "' to come available") << c.what;
    EXPECT_TRUE(r.error().IsTimeout()) << c.what;
  }
}

TEST_F(NpipeTest, AStaleSocketFileCountsAsNoServer) {
  PipeAddr addr = Addr();
  auto l = Listen(addr);
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*l)->Close().ok());  // the file stays behind
  auto r = DialTimeout(addr, 1ms);
  EXPECT_EQ(r.error().message(), "Timed out waiting for pipe '\\\\.\\pipe\\test_ipc' to come available");
}

TEST_F(NpipeTest, BadAddresses) {
  PipeAddr tooLong{R"(\\.\pipe\long)", dir_.path + "/" + std::string(120, 'a')};
  PipeAddr noDir{R"(\\.\pipe\nodir)", dir_.path + "/missing/ipc"};
  EXPECT_EQ(DialTimeout(tooLong, 1s).error().message(), "Invalid pipe address '\\\\.\\pipe\\long'.");
  EXPECT_EQ(Listen(tooLong).error().message(), "Invalid pipe address '\\\\.\\pipe\\long'.");
  EXPECT_EQ(Listen(noDir).error().message(), "Invalid pipe address '\\\\.\\pipe\\nodir'.");
  PipeAddr nul{R"(\\.\pipe\nul)", std::string("/tmp/a\0b", 8)};
  EXPECT_EQ(DialTimeout(nul, 1s).error().message(), "invalid argument");
  EXPECT_EQ(Listen(nul).error().message(), "invalid argument");
  EXPECT_FALSE(DialTimeout(tooLong, 1s).error().IsTimeout());

  // A second server on the same name fails with the platform's error.
  auto first = Listen(Addr());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Listen(Addr()).error().message(), "address already in use");
}

TEST_F(NpipeTest, ListenerCloseEndsAWaitingAccept) {
  auto l = Listen(Addr());
  ASSERT_TRUE(l.ok());
  Signal done;
  runtime::Result<std::shared_ptr<PipeConn>> r = runtime::Error("unset");
  runtime::Go("accept", [&] {
    r = (*l)->Accept();
    done.Close();
  });
  ASSERT_TRUE((*l)->Close().ok());
  done.Wait();
  ASSERT_FALSE(r.ok());
  // The accept either was waiting ("closed") or started after Close.
  EXPECT_TRUE(r.error().message() == "Pipe has been closed." || r.error().message() == "invalid argument")
      << r.error().message();
  EXPECT_TRUE((*l)->Close().ok());
  EXPECT_EQ((*l)->Accept().error().message(), "invalid argument");
}

TEST_F(NpipeTest, AClientThatConnectedBeforeTheAcceptIsTakenAtOnce) {
  auto l = Listen(Addr());
  ASSERT_TRUE(l.ok());
  auto c = DialTimeout(Addr(), 1s);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Close().ok());  // and left again: still accepted, reads EOF
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  char b;
  EXPECT_TRUE((*s)->Read(&b, 1).err.error().IsEof());
}

// Peers of another uid, in a child process that drops to "nobody". Only root
// can run it.
class ForeignPeer {
 public:
  // `serve`: the child listens at `path`; otherwise it connects there and
  // reports through its exit status whether the connection was closed on it.
  ForeignPeer(const std::string& path, bool serve) {
    passwd* nobody = getpwnam("nobody");
    uid_t uid = nobody ? nobody->pw_uid : 65534;
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
      if (serve) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) _exit(4);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(5);
        char x;
        (void)!read(hold_[0], &x, 1);  // until the parent lets go
        _exit(0);
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(6);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(5);
      char x;
      _exit(read(fd, &x, 1) == 0 ? 0 : 7);  // 0: the server dropped us
    }
    close(ready[1]);
    close(hold_[0]);
    char c;
    ok_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  bool ok() const { return ok_; }
  int Wait() {
    close(hold_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool ok_ = false;
};

TEST_F(NpipeTest, PeersOfAnotherUidAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  ASSERT_EQ(chmod(dir_.path.c_str(), 0777), 0);

  // Dialling a server run by another user fails at once.
  {
    ForeignPeer server(dir_.path + "/theirs", true);
    ASSERT_TRUE(server.ok());
    auto r = DialTimeout(Addr("theirs"), 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
    EXPECT_EQ(server.Wait(), 0);
  }

  // A client run by another user is dropped; the accept goes on to the next.
  auto l = Listen(Addr());
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(chmod(Addr().path.c_str(), 0777), 0);
  ForeignPeer client(Addr().path, false);
  ASSERT_TRUE(client.ok());
  auto mine = DialTimeout(Addr(), 1s);
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE((*mine)->Write("m", 1).err.ok());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  char b = 0;
  xnet::IoResult r = (*s)->Read(&b, 1);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(b, 'm');
  EXPECT_EQ(client.Wait(), 0);
}

}  // namespace
}  // namespace qb::npipe
