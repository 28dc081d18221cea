#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qb::runtime {
namespace {

// Tree is a fresh directory of the test's own, removed with what it holds.
class Tree : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qb-walk.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr) << std::strerror(errno);
    t = name;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(t, ec);
  }
  std::string t;
};

// Node is the file a descriptor has open.
struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Node&, const Node&) = default;
};

Node NodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// Kernel is what the kernel's own open of `path` reaches: the file, or the
// text that OpenFile gives for its error.
std::string Kernel(const std::string& path, Node& node) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0400);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  node = NodeOf(fd);
  ::close(fd);
  return "";
}

std::string Ours(const std::string& path, Node& node) {
  Result<int> fd = OpenFile(path, {.access = Access::kRead, .mode = 0400});
  if (!fd.ok()) return fd.error().message();
  node = NodeOf(*fd);
  ::close(*fd);
  return "";
}

// Where only the agent's user writes, the walk is the kernel's own lookup:
// ".", "..", repeated slashes, and links relative to their directory or
// from "/", on the way and at the end.
using OpenFileTest = Tree;

TEST_F(OpenFileTest, WhereOnlyTheAgentWritesReachesWhatTheKernelReaches) {
  for (const char* d : {"/a", "/b"}) ASSERT_EQ(::mkdir((t + d).c_str(), 0755), 0);
  std::ofstream(t + "/a/f") << "f";
  std::ofstream(t + "/b/g") << "g";
  const std::pair<const char*, std::string> links[] = {
      {"/a/up", ".."}, {"/a/tob", "../b"}, {"/b/abs", t + "/a/f"}, {"/c", "a/tob/abs"}, {"/b/dir", t + "/a/"},
  };
  for (const auto& [name, to] : links) ASSERT_EQ(::symlink(to.c_str(), (t + name).c_str()), 0) << name;
  for (const char* path : {"/a/f", "/a/./f", "//a//f", "/a/../a/f", "/a/up/b/g", "/a/tob/g", "/a/tob/../a/f", "/b/abs",
                           "/c", "/a/up/a/up/b/abs", "/b/dir/f", "/a/f/x", "/a/missing/x", "/b/dir/up/c"}) {
    SCOPED_TRACE(path);
    Node kernel;
    Node ours;
    const std::string want = Kernel(t + path, kernel);
    EXPECT_EQ(Ours(t + path, ours), want);
    if (want.empty()) {
      EXPECT_EQ(ours, kernel);
    }
  }
}

// A chain of links is followed as far as the kernel follows one, and no
// further: past that, the kernel's ELOOP text, for a file and a directory.
TEST_F(OpenFileTest, FollowsAsManyLinksAsTheKernel) {
  ASSERT_EQ(::mkdir((t + "/d").c_str(), 0755), 0);
  std::ofstream(t + "/d/f") << "f";
  for (int chain : {40, 41}) {
    SCOPED_TRACE(chain);
    const std::string l = t + "/l" + std::to_string(chain) + "_";
    for (int i = 0; i < chain; ++i) {
      const std::string to = i + 1 == chain ? t + "/d" : l + std::to_string(i + 1);
      ASSERT_EQ(::symlink(to.c_str(), (l + std::to_string(i)).c_str()), 0);
    }
    const std::string path = l + "0/f";
    Node kernel;
    Node ours;
    const std::string want = Kernel(path, kernel);
    EXPECT_EQ(want.empty(), chain == 40) << want;
    EXPECT_EQ(Ours(path, ours), want);
    const Status made = MakeDirs(l + "0/sub");
    EXPECT_EQ(made.ok(), want.empty());
    if (!made.ok()) {
      EXPECT_EQ(made.error().message(), std::strerror(ELOOP));
    }
  }
}

// The process files' links name an open file, not always a path (a pipe's
// reads "pipe:[...]"): /dev/stdout and its like still reach the file.
TEST(OpenFile, ReachesWhatADescriptorsLinkNames) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Node pipe = NodeOf(ends[1]);
  for (const std::string& path : {"/proc/self/fd/" + std::to_string(ends[1]), "/dev/fd/" + std::to_string(ends[1])}) {
    SCOPED_TRACE(path);
    Result<int> fd = OpenFile(path, {.kinds = FileKinds::kRegularOrStream});
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(NodeOf(*fd), pipe);
    ::close(*fd);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace qb::runtime
