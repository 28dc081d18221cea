// The files the agent opens by name at start-up (the log file, the query log
// and the instance lock) against what may already be at the name, in a
// directory that only root can write and in two that another user can.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbagent/csv.h"
#include "log/logfile/logfile.h"
#include "runtime/files.h"
#include "support/tempdir.h"
#include "sys/locking/locking.h"

namespace qb::driver::startup_files {
namespace {

constexpr uid_t kOther = 65534;
const std::string kMark = "MARK\n";  // what the log and the query log write
const std::string kPrecious = "precious\n";

// Opener is one of the agent's openers, writing kMark where it writes.
struct Opener {
  const char* what;
  runtime::Status (*open)(const std::string& dir, const std::string& name);
  bool writes;  // the lock only holds its file
};

runtime::Status OpenLog(const std::string& dir, const std::string& name) {
  auto w = log::logfile::logFileWriter::New(dir + "/" + name, {});
  if (!w.ok()) return w.error();
  runtime::Result<size_t> n = (*w)->Write(kMark);
  if (!n.ok()) return n.error();
  return {};
}

runtime::Status OpenQueryLog(const std::string& dir, const std::string& name) {
  auto w = dbagent::OpenCsvFile(dir + "/" + name);
  if (!w.ok()) return w.error();
  if (runtime::Status st = (*w)->Write({"MARK"}); !st.ok()) return st;
  return (*w)->Close();
}

runtime::Status TakeLock(const std::string& dir, const std::string& name) {
  return sys::locking::LockProcess(dir, name);
}

const Opener kOpeners[] = {
    {"log file", OpenLog, true},
    {"query log", OpenQueryLog, true},
    {"lock file", TakeLock, false},
};

enum class Dir : uint8_t {
  kRootOnly,  // 0755, root's
  kSticky,    // 1777, root's
  kTheirs,    // 0755, another user's
};

const char* const kDirNames[] = {"a directory only root writes", "a 1777 directory", "another user's directory"};

enum class At : uint8_t {
  kNothing,
  kOwnFile,
  kTheirFile,          // 0666
  kOwnLink,            // to a file outside
  kOwnDanglingLink,    // to a name outside that nothing has
  kTheirLink,          // to a file outside
  kTheirDanglingLink,  // to a name outside that nothing has
  kOwnFifo,            // the test holds both its ends
  kTheirFifo,          // the test holds both its ends
  kLonelyFifo,         // root's, with nothing at either end
  kDevice,             // a character device like /dev/null, root's
};

const char* const kAtNames[] = {"nothing",           "own file",    "their file",          "own link",
                                "own dangling link", "their link",  "their dangling link", "own FIFO",
                                "their FIFO",        "lonely FIFO", "character device"};

enum class Outcome : uint8_t {
  kMade,      // a new regular file of the agent's at the name
  kUsed,      // what was at the name
  kFollowed,  // the link's target, made when missing
  kRefused,   // kRefusedFile, with the text
  kFailed,    // another error, with the text
};

struct Expect {
  Outcome outcome;
  const char* why = "";
};

const Expect kMade{Outcome::kMade};
const Expect kUsed{Outcome::kUsed};
const Expect kFollowed{Outcome::kFollowed};
const Expect kLinkRefused{Outcome::kRefused, "is a symbolic link in a directory others can write"};
const Expect kTheirsRefused{Outcome::kRefused, "is owned by uid 65534 in a directory others can write"};
const Expect kNotRegular{Outcome::kRefused, "not a regular file"};
const Expect kNoReader{Outcome::kFailed, "No such device or address"};

struct Case {
  Dir dir;
  At at;
  Expect log, queryLog, lock;
};

// clang-format off
const Case kCases[] = {
    // Only root writes the directory: the name is what the operator set.
    {Dir::kRootOnly,  At::kNothing,            kMade,          kMade,          kMade},
    {Dir::kRootOnly,  At::kOwnFile,            kUsed,          kUsed,          kUsed},
    {Dir::kRootOnly,  At::kTheirFile,          kUsed,          kUsed,          kUsed},
    {Dir::kRootOnly,  At::kOwnLink,            kFollowed,      kFollowed,      kFollowed},
    {Dir::kRootOnly,  At::kOwnDanglingLink,    kFollowed,      kFollowed,      kFollowed},
    {Dir::kRootOnly,  At::kTheirLink,          kFollowed,      kFollowed,      kFollowed},
    {Dir::kRootOnly,  At::kTheirDanglingLink,  kFollowed,      kFollowed,      kFollowed},
    {Dir::kRootOnly,  At::kOwnFifo,            kNotRegular,    kUsed,          kNotRegular},
    {Dir::kRootOnly,  At::kTheirFifo,          kNotRegular,    kUsed,          kNotRegular},
    {Dir::kRootOnly,  At::kLonelyFifo,         kNotRegular,    kNoReader,      kNotRegular},
    {Dir::kRootOnly,  At::kDevice,             kNotRegular,    kUsed,          kNotRegular},
    // Anyone may write the directory: a link is followed when it is root's
    // (or the agent's own user's), not another user's.
    {Dir::kSticky,    At::kNothing,            kMade,          kMade,          kMade},
    {Dir::kSticky,    At::kOwnFile,            kUsed,          kUsed,          kUsed},
    {Dir::kSticky,    At::kTheirFile,          kTheirsRefused, kTheirsRefused, kTheirsRefused},
    {Dir::kSticky,    At::kOwnLink,            kFollowed,      kFollowed,      kFollowed},
    {Dir::kSticky,    At::kOwnDanglingLink,    kFollowed,      kFollowed,      kFollowed},
    {Dir::kSticky,    At::kTheirLink,          kLinkRefused,   kLinkRefused,   kLinkRefused},
    {Dir::kSticky,    At::kTheirDanglingLink,  kLinkRefused,   kLinkRefused,   kLinkRefused},
    {Dir::kSticky,    At::kOwnFifo,            kNotRegular,    kUsed,          kNotRegular},
    {Dir::kSticky,    At::kTheirFifo,          kNotRegular,    kTheirsRefused, kNotRegular},
    {Dir::kSticky,    At::kLonelyFifo,         kNotRegular,    kNoReader,      kNotRegular},
    {Dir::kSticky,    At::kDevice,             kNotRegular,    kUsed,          kNotRegular},
    // Another user owns the directory.
    {Dir::kTheirs,    At::kNothing,            kMade,          kMade,          kMade},
    {Dir::kTheirs,    At::kOwnFile,            kUsed,          kUsed,          kUsed},
    {Dir::kTheirs,    At::kTheirFile,          kTheirsRefused, kTheirsRefused, kTheirsRefused},
    {Dir::kTheirs,    At::kOwnLink,            kFollowed,      kFollowed,      kFollowed},
    {Dir::kTheirs,    At::kOwnDanglingLink,    kFollowed,      kFollowed,      kFollowed},
    {Dir::kTheirs,    At::kTheirLink,          kLinkRefused,   kLinkRefused,   kLinkRefused},
    {Dir::kTheirs,    At::kTheirDanglingLink,  kLinkRefused,   kLinkRefused,   kLinkRefused},
    {Dir::kTheirs,    At::kOwnFifo,            kNotRegular,    kUsed,          kNotRegular},
    {Dir::kTheirs,    At::kTheirFifo,          kNotRegular,    kTheirsRefused, kNotRegular},
    {Dir::kTheirs,    At::kLonelyFifo,         kNotRegular,    kNoReader,      kNotRegular},
    {Dir::kTheirs,    At::kDevice,             kNotRegular,    kUsed,          kNotRegular},
};
// clang-format on

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Entry is what lstat says of a path, for comparing before and after.
struct Entry {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  std::string content;  // a regular file's; a link's target

  static Entry Of(const std::string& path) {
    Entry s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    if (S_ISREG(st.st_mode)) s.content = ReadFile(path);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) s.content.assign(buf, static_cast<size_t>(n));
    }
    return s;
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& s) {
  if (!s.exists) return os << "(none)";
  return os << "mode " << std::oct << s.mode << std::dec << " uid " << s.uid << " \"" << s.content << "\"";
}

// Locked tells whether another open of `path` finds it locked.
bool Locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Place makes the directory and puts `at` at `path`; the FIFO's ends go to
// `fifo`, the link targets are `target` (a file) and `absent`.
void Place(Dir dir, const std::string& dirPath, At at, const std::string& path, const std::string& target,
           const std::string& absent, int& fifo) {
  ASSERT_EQ(::mkdir(dirPath.c_str(), 0755), 0) << std::strerror(errno);
  if (dir == Dir::kSticky) {
    ASSERT_EQ(::chmod(dirPath.c_str(), 01777), 0);
  }
  switch (at) {
    case At::kNothing:
      break;
    case At::kOwnFile:
    case At::kTheirFile:
      std::ofstream(path) << "old\n";
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      break;
    case At::kOwnLink:
    case At::kTheirLink:
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case At::kOwnDanglingLink:
    case At::kTheirDanglingLink:
      ASSERT_EQ(::symlink(absent.c_str(), path.c_str()), 0);
      break;
    case At::kOwnFifo:
    case At::kTheirFifo:
    case At::kLonelyFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
      if (at != At::kLonelyFifo) {
        ASSERT_GE(fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), 0);
      }
      break;
    case At::kDevice:
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
      break;
  }
  if (at == At::kTheirFile || at == At::kTheirLink || at == At::kTheirDanglingLink || at == At::kTheirFifo) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
  }
  if (dir == Dir::kTheirs) {
    ASSERT_EQ(::chown(dirPath.c_str(), kOther, kOther), 0);
  }
}

// Read drains what the FIFO holds.
std::string Read(int fifo) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fifo, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(StartupFiles, WhatIsAtTheNameIsMadeUsedOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's names are made by chown to uid 65534";
  qb::test::TempDir tmp("qb-files");
  const std::string outside = tmp.path + "/outside";  // where the links point; only root writes it
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // Some containers may not make devices, or mount /tmp without them.
  const std::string probe = outside + "/device";
  const int device =
      ::mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? ::open(probe.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  const bool devices = device >= 0;
  if (devices) {
    ::close(device);
  } else {
    std::fprintf(stderr, "character-device rows skipped: %s: %s\n", probe.c_str(), std::strerror(errno));
  }
  int n = 0;
  for (const Case& c : kCases) {
    if (c.at == At::kDevice && !devices) continue;
    for (size_t o = 0; o < std::size(kOpeners); ++o) {
      const Opener& op = kOpeners[o];
      const Expect& want = o == 0 ? c.log : o == 1 ? c.queryLog : c.lock;
      SCOPED_TRACE(testing::Message() << op.what << " in " << kDirNames[static_cast<int>(c.dir)] << ", at the name "
                                      << kAtNames[static_cast<int>(c.at)]);
      // Each case has names of its own: a lock taken stays taken.
      const std::string dir = tmp.path + "/d" + std::to_string(n);
      const std::string path = dir + "/qb-ruruz-query_42";
      const std::string target = outside + "/target" + std::to_string(n);
      const std::string absent = outside + "/absent" + std::to_string(n++);
      std::ofstream(target) << kPrecious;
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      int fifo = -1;
      Place(c.dir, dir, c.at, path, target, absent, fifo);
      if (testing::Test::HasFatalFailure()) return;
      const Entry name = Entry::Of(path);
      const Entry targetBefore = Entry::Of(target);

      runtime::Status got = op.open(dir, "qb-ruruz-query_42");
      const std::string fifoGot = fifo >= 0 ? Read(fifo) : "";
      if (fifo >= 0) ::close(fifo);

      const bool dangling = c.at == At::kOwnDanglingLink || c.at == At::kTheirDanglingLink;
      const std::string written = op.writes ? kMark : "";
      const bool opens = want.outcome != Outcome::kRefused && want.outcome != Outcome::kFailed;
      EXPECT_EQ(got.ok(), opens) << (got.ok() ? "opened" : got.error().message());
      if (got.ok() != opens) continue;  // the rest would only repeat it
      switch (want.outcome) {
        case Outcome::kMade: {
          const Entry made = Entry::Of(path);
          EXPECT_TRUE(S_ISREG(made.mode));
          EXPECT_EQ(made.uid, ::geteuid());
          EXPECT_EQ(made.content, written);
          if (!op.writes) {
            EXPECT_EQ(made.mode & 07777, 0400u);
          }
          break;
        }
        case Outcome::kUsed:
          if (c.at == At::kOwnFifo || c.at == At::kTheirFifo) {
            EXPECT_EQ(fifoGot, written);
          } else if (c.at != At::kDevice) {
            EXPECT_EQ(Entry::Of(path).content, name.content + written);
          }
          break;
        case Outcome::kFollowed: {
          EXPECT_EQ(Entry::Of(path), name) << "the link itself changed";
          const Entry reached = Entry::Of(dangling ? absent : target);
          EXPECT_TRUE(reached.exists) << "nothing made at the dangling link's target";
          EXPECT_EQ(reached.content, (dangling ? "" : kPrecious) + written);
          break;
        }
        case Outcome::kRefused:
        case Outcome::kFailed:
          EXPECT_EQ(got.error().message(), "open " + path + ": " + want.why);
          EXPECT_EQ(got.error().code() == runtime::ErrorCode::kRefusedFile, want.outcome == Outcome::kRefused);
          EXPECT_EQ(Entry::Of(path), name) << "what was at the name changed";
          EXPECT_EQ(fifoGot, "");
          break;
      }
      if (want.outcome != Outcome::kFollowed) {
        EXPECT_EQ(Entry::Of(target), targetBefore) << "the link's target changed";
        EXPECT_FALSE(Entry::Of(absent).exists) << "a file was made at the dangling link's target";
      }
      if (!op.writes && opens) {
        const bool followed = want.outcome == Outcome::kFollowed;
        EXPECT_TRUE(Locked(followed ? (dangling ? absent : target) : path)) << "the lock is not held";
      }
    }
  }
}

// Every name on the way to the file is judged by the directory that holds
// it, not only the last one. The directories that others can write here are
// ones the kernel does not protect (0777 without the sticky bit, or another
// user's), so that the outcome is the agent's rule whatever fs.protected_*
// say.
namespace steps {

enum class Kind : uint8_t { kDir, kFile, kLink, kHardLink };

// Owner says whose an entry is.
enum class Owner : uint8_t {
  kRoot,
  kTheirs,      // kOther's, user and group
  kTheirGroup,  // root's, with kOther's group (as /var/log is root:syslog)
};

// Made is one entry of a case's layout, made in order. In `name`, `to` and
// the expected texts "@" stands for the case's own directory.
struct Made {
  Kind kind;
  const char* name;
  const char* to = "";  // a link's target; a hard link's other name
  mode_t mode = 0755;   // a directory's or a file's
  Owner owner = Owner::kRoot;
};

enum class Through : uint8_t {
  kLock,      // sys::locking, which makes the directory first
  kLog,       // the log directory made as the driver makes it, then the log
  kQueryLog,  // the query log
};

// Want is a case's outcome: kMade at `reached` (a name under the case's
// directory), or a failure with the whole text.
struct Want {
  Outcome outcome;
  const char* message = "";
  const char* reached = "";
};

struct StepCase {
  const char* what;
  std::vector<Made> layout;
  Through through;
  const char* dir;  // under the case's directory
  const char* name;
  Want want;
};

// clang-format off
const StepCase kStepCases[] = {
    {"another user's link as the lock directory",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700},
      {Kind::kLink, "shared/qb", "@/secret", 0, Owner::kTheirs}},
     Through::kLock, "shared/qb", "qb-ruruz-query_42",
     {Outcome::kFailed, "error creating locking directory (@/shared/qb): @/shared/qb is a symbolic link in a directory "
                        "others can write"}},
    {"another user's link as the log directory, in their directory",
     {{Kind::kDir, "shared"}, {Kind::kDir, "secret", "", 0700},
      {Kind::kLink, "shared/logs", "@/secret", 0, Owner::kTheirs}, {Kind::kDir, "shared", "", 0755, Owner::kTheirs}},
     Through::kLog, "shared/logs", "x.log",
     {Outcome::kRefused, "@/shared/logs is a symbolic link in a directory others can write"}},
    {"another user's link two levels above the query log",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700}, {Kind::kDir, "secret/sub", "", 0700},
      {Kind::kLink, "shared/q", "@/secret", 0, Owner::kTheirs}},
     Through::kQueryLog, "shared/q/sub", "rows.csv",
     {Outcome::kRefused, "open @/shared/q/sub/rows.csv: @/shared/q is a symbolic link in a directory others can write"}},
    {"the operator's query-log link into a directory others can write, to another user's link there",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700}, {Kind::kFile, "secret/precious", "", 0644},
      {Kind::kLink, "ql.csv", "@/shared/ql.csv"}, {Kind::kLink, "shared/ql.csv", "@/secret/precious", 0, Owner::kTheirs}},
     Through::kQueryLog, "", "ql.csv",
     {Outcome::kRefused, "open @/ql.csv: @/shared/ql.csv is a symbolic link in a directory others can write"}},
    {"the operator's chain of links through directories only root writes",
     {{Kind::kDir, "real"}, {Kind::kDir, "two"}, {Kind::kLink, "via", "real"},
      {Kind::kLink, "real/ql.csv", "../two/ql.csv"}},
     Through::kQueryLog, "via", "ql.csv",
     {Outcome::kMade, "", "two/ql.csv"}},
    {"the operator's link as the log directory",
     {{Kind::kDir, "real"}, {Kind::kLink, "logs", "@/real"}},
     Through::kLog, "logs", "x.log",
     {Outcome::kMade, "", "real/x.log"}},
    {"root's link as the lock directory, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"}, {Kind::kLink, "shared/qb", "@/real"}},
     Through::kLock, "shared/qb", "qb-ruruz-query_42",
     {Outcome::kMade, "", "real/qb-ruruz-query_42"}},
    {"root's link as the log directory, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"}, {Kind::kLink, "shared/qb", "@/real"}},
     Through::kLog, "shared/qb", "x.log",
     {Outcome::kMade, "", "real/x.log"}},
    {"root's relative link above the query log, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"}, {Kind::kLink, "shared/qb", "../real"}},
     Through::kQueryLog, "shared/qb", "rows.csv",
     {Outcome::kMade, "", "real/rows.csv"}},
    {"another user's link as the lock directory, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"},
      {Kind::kLink, "shared/qb", "@/real", 0, Owner::kTheirs}},
     Through::kLock, "shared/qb", "qb-ruruz-query_42",
     {Outcome::kFailed, "error creating locking directory (@/shared/qb): @/shared/qb is a symbolic link in a directory "
                        "others can write"}},
    {"another user's link as the log directory, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"},
      {Kind::kLink, "shared/qb", "@/real", 0, Owner::kTheirs}},
     Through::kLog, "shared/qb", "x.log",
     {Outcome::kRefused, "@/shared/qb is a symbolic link in a directory others can write"}},
    {"another user's link above the query log, in a 0775 directory of another group",
     {{Kind::kDir, "shared", "", 0775, Owner::kTheirGroup}, {Kind::kDir, "real"},
      {Kind::kLink, "shared/qb", "@/real", 0, Owner::kTheirs}},
     Through::kQueryLog, "shared/qb", "rows.csv",
     {Outcome::kRefused, "open @/shared/qb/rows.csv: @/shared/qb is a symbolic link in a directory others can write"}},
    {"a second name of root's link as the query log, where others can write",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700}, {Kind::kFile, "secret/precious", "", 0644},
      {Kind::kLink, "secret/l", "@/secret/precious"}, {Kind::kHardLink, "shared/rows.csv", "@/secret/l"}},
     Through::kQueryLog, "shared", "rows.csv",
     {Outcome::kRefused, "open @/shared/rows.csv: has 2 links in a directory others can write"}},
    {"root's link on the way, where others can write, to another user's link",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "other", "", 0777}, {Kind::kDir, "secret", "", 0700},
      {Kind::kLink, "shared/a", "@/other/b"}, {Kind::kLink, "other/b", "@/secret", 0, Owner::kTheirs}},
     Through::kQueryLog, "shared/a", "rows.csv",
     {Outcome::kRefused, "open @/shared/a/rows.csv: @/other/b is a symbolic link in a directory others can write"}},
    {"a second name of root's file as the log, where others can write",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700}, {Kind::kFile, "secret/precious", "", 0644},
      {Kind::kHardLink, "shared/x.log", "@/secret/precious"}},
     Through::kLog, "shared", "x.log",
     {Outcome::kRefused, "open @/shared/x.log: has 2 links in a directory others can write"}},
    {"a second name of root's file as the query log, where others can write",
     {{Kind::kDir, "shared", "", 0777}, {Kind::kDir, "secret", "", 0700}, {Kind::kFile, "secret/precious", "", 0644},
      {Kind::kHardLink, "shared/rows.csv", "@/secret/precious"}},
     Through::kQueryLog, "shared", "rows.csv",
     {Outcome::kRefused, "open @/shared/rows.csv: has 2 links in a directory others can write"}},
    {"a directory with a final slash as the query log",
     {{Kind::kDir, "real"}},
     Through::kQueryLog, "real", "",
     {Outcome::kRefused, "open @/real/: not a regular file, FIFO or character device"}},
    {"a loop of links as the query log",
     {{Kind::kLink, "l1", "l2"}, {Kind::kLink, "l2", "@/l1"}},
     Through::kQueryLog, "", "l1",
     {Outcome::kFailed, "open @/l1: Too many levels of symbolic links"}},
    {"a loop of links as the log directory",
     {{Kind::kLink, "l1", "l2"}, {Kind::kLink, "l2", "@/l1"}},
     Through::kLog, "l1", "x.log",
     {Outcome::kFailed, "Too many levels of symbolic links"}},
};
// clang-format on

std::string At(std::string text, const std::string& base) {
  for (size_t i = 0; (i = text.find('@', i)) != std::string::npos; i += base.size()) text.replace(i, 1, base);
  return text;
}

// Regex is `text` matched literally by a death test's extended expression.
std::string Regex(const std::string& text) {
  std::string re;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) re += '\\';
    re += c;
  }
  return re;
}

void Lay(const Made& m, const std::string& base) {
  const std::string path = At(std::string("@/") + m.name, base);
  const std::string to = At(m.to, base);
  struct stat st {};
  switch (m.kind) {
    case Kind::kDir:
      // A directory named again only changes hands, after what it holds.
      if (::lstat(path.c_str(), &st) != 0) {
        ASSERT_EQ(::mkdir(path.c_str(), m.mode), 0) << path;
      }
      ASSERT_EQ(::chmod(path.c_str(), m.mode), 0) << path;
      break;
    case Kind::kFile:
      std::ofstream(path) << kPrecious;
      ASSERT_EQ(::chmod(path.c_str(), m.mode), 0) << path;
      break;
    case Kind::kLink:
      ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0) << path;
      break;
    case Kind::kHardLink:
      ASSERT_EQ(::link(to.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
      break;
  }
  if (m.owner != Owner::kRoot) {
    ASSERT_EQ(::lchown(path.c_str(), m.owner == Owner::kTheirs ? kOther : 0, kOther), 0) << path;
  }
}

// Tree is every entry under a directory, by path.
std::map<std::string, Entry> Tree(const std::string& dir) {
  std::map<std::string, Entry> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    tree.emplace(e.path().string(), Entry::Of(e.path().string()));
  }
  return tree;
}

runtime::Status MakeDirAndOpenLog(const std::string& dir, const std::string& name) {
  if (runtime::Status st = runtime::MakeDirs(dir); !st.ok()) return st;
  return OpenLog(dir, name);
}

TEST(StartupFiles, EveryNameOnThePathIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the other user's names are made by chown to uid 65534";
  qb::test::TempDir tmp("qb-steps");
  int n = 0;
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.what);
    const std::string base = tmp.path + "/c" + std::to_string(n++);
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    for (const Made& m : c.layout) {
      Lay(m, base);
      if (testing::Test::HasFatalFailure()) return;
    }
    const std::string dir = *c.dir == '\0' ? base : base + "/" + c.dir;
    const std::map<std::string, Entry> before = Tree(base);
    const std::string message = At(c.want.message, base);

    if (c.through == Through::kLock) {
      // A lock directory that cannot be made ends the process.
      const bool locks = c.want.outcome == Outcome::kMade;
      EXPECT_EXIT(
          {
            runtime::Status st = sys::locking::LockProcess(dir, c.name);
            std::fprintf(stderr, "%s\n", st.ok() ? "locked" : st.error().message().c_str());
            _exit(st.ok() ? 0 : 2);
          },
          testing::ExitedWithCode(locks ? 0 : 1), locks ? std::string("locked") : Regex(message));
    } else {
      runtime::Status got = c.through == Through::kLog ? MakeDirAndOpenLog(dir, c.name) : OpenQueryLog(dir, c.name);
      const bool opens = c.want.outcome == Outcome::kMade;
      EXPECT_EQ(got.ok(), opens) << (got.ok() ? "opened" : got.error().message());
      if (got.ok() != opens) continue;  // the rest would only repeat it
      if (!opens) {
        EXPECT_EQ(got.error().message(), message);
        EXPECT_EQ(got.error().code() == runtime::ErrorCode::kRefusedFile, c.want.outcome == Outcome::kRefused);
      }
    }
    std::map<std::string, Entry> want = before;
    if (c.want.outcome == Outcome::kMade) {
      const std::string reached = At(std::string("@/") + c.want.reached, base);
      EXPECT_FALSE(before.contains(reached));
      want[reached] = Entry::Of(reached);
      EXPECT_TRUE(S_ISREG(want[reached].mode));
      EXPECT_EQ(want[reached].content, c.through == Through::kLock ? "" : kMark);
    }
    EXPECT_EQ(Tree(base), want) << "the files are not as they were, but for the one made";
  }
}

}  // namespace steps

}  // namespace
}  // namespace qb::driver::startup_files
