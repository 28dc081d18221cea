#include "runtime/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/fd.h"

namespace qb::runtime {
namespace {

constexpr const char* kOthersCanWrite = " in a directory others can write";
// As many symbolic links as the kernel follows in one path before ELOOP.
constexpr int kMaxLinks = 40;

int Retry(const auto& call) {
  int r = -1;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

Error SysError(const std::string& path, int err) { return Error("open " + path + ": " + std::strerror(err)); }

Error Refused(const std::string& path, const std::string& why) {
  return Error(ErrorCode::kRefusedFile, "open " + path + ": " + why);
}

// Shared reads into `shared` whether others can write the directory open as
// `dir`; false when its status cannot be read.
bool Shared(int dir, bool& shared) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  shared = OthersCanWrite(st);
  return true;
}

// NotKind is the refusal of a name that is none of `kinds`.
const char* NotKind(FileKinds kinds) {
  return kinds == FileKinds::kRegular ? "not a regular file" : "not a regular file, FIFO or character device";
}

// Refusal gives why the file `st` is not to be used under the name, or
// nothing when it may be.
std::optional<std::string> Refusal(const struct stat& st, bool othersCanWrite, FileKinds kinds) {
  if (S_ISLNK(st.st_mode)) {
    // Only a link planted after the walk looked is met here where the
    // directory is the operator's; the open's own error says it then.
    if (!othersCanWrite) return std::nullopt;
    return std::string("is a symbolic link") + kOthersCanWrite;
  }
  const bool stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(stream && kinds == FileKinds::kRegularOrStream)) return NotKind(kinds);
  if (othersCanWrite && !OwnedByAgent(st)) {
    return "is owned by uid " + std::to_string(st.st_uid) + kOthersCanWrite;
  }
  // A second name of a file that is the agent's is no sign that the agent
  // made it: another user may link a file of root's there.
  if (othersCanWrite && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return "has " + std::to_string(st.st_nlink) + " links" + kOthersCanWrite;
  }
  return std::nullopt;
}

// Until says where a walk stops.
enum class Until : uint8_t {
  kHolder,  // at the directory that holds the path's own final name
  kFile,    // at the directory that holds the file the path leads to
  kDir,     // at the path itself, a directory, made with missing parents
};

// Found is where a walk stopped: a directory (an O_PATH descriptor) and the
// name in it that the path leads to (empty for Until::kDir). `shown` is that
// name as the walk reached it, for the messages, and empty while it is the
// path's own final name. `kernelLink` says that the name is a link of the
// process files, for the open to follow itself.
struct Found {
  Fd dir;
  std::string name;
  std::string shown;
  bool kernelLink = false;
};

// OnProc tells whether the directory open as `dir` is one of the kernel's
// process files (/proc).
bool OnProc(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Names are the names of `path` to look up in turn. A final slash leaves an
// empty last name when `trailing` asks for it: no file is named so.
std::deque<std::string> Names(std::string_view path, bool trailing) {
  std::deque<std::string> names;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    if (slash > i) names.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  if (trailing && !path.empty() && path.back() == '/') names.emplace_back();
  return names;
}

// Walk looks the names of `path` up one at a time from "/" or the working
// directory, judging each by the directory that holds it: a symbolic link
// is followed only in a directory that no one but root and the agent's user
// can write, and in any other it is refused (a final name's link is left for
// the open to refuse with the final name's own text). A link's target goes
// on from the link's directory, or from "/". With Until::kDir a missing
// directory is made (0755). The error's text has no path in front: a
// refusal (kRefusedFile) or the system's error.
Result<Found> Walk(std::string_view path, Until until) {
  const bool toFile = until != Until::kDir;
  std::deque<std::string> names = Names(path, toFile);
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> at;  // the names that led to `cur`, for the messages
  const auto shown = [&](const std::string& name) {
    std::string s = absolute ? "/" : "";
    for (const std::string& n : at) s += n + "/";
    return s + name;
  };
  const auto sysError = [](int err) { return Error(std::strerror(err)); };
  Fd cur(Retry([&] { return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (cur.get() < 0) return sysError(errno);
  bool own = true;  // the final name is still the path's own
  const auto stop = [&](std::string name, bool kernelLink = false) -> Result<Found> {
    std::string as = own ? "" : shown(name);
    return Found{std::move(cur), std::move(name), std::move(as), kernelLink};
  };
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    const bool last = toFile && names.empty();
    if (last && (until == Until::kHolder || name.empty() || name == "." || name == "..")) {
      return stop(std::move(name));
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The kernel's ".." of a directory: no one can plant it.
      Fd up(Retry([&] { return ::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      if (up.get() < 0) return sysError(errno);
      cur = std::move(up);
      if (!at.empty() && at.back() != "..") {
        at.pop_back();
      } else if (!absolute) {
        at.emplace_back("..");
      }
      continue;
    }
    bool shared = true;
    if (!Shared(cur.get(), shared)) return sysError(errno);
    const auto lookUp = [&] { return ::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); };
    Fd next(Retry(lookUp));
    if (next.get() < 0 && errno == ENOENT && until == Until::kDir) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return sysError(errno);
      next = Fd(Retry(lookUp));
    }
    if (next.get() < 0) {
      // A final name that is not there yet is made by the open, which tells
      // any other failure with the path's text.
      if (last) return stop(std::move(name));
      return sysError(errno);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return sysError(errno);
    if (S_ISLNK(st.st_mode)) {
      if (shared) {
        if (last) return stop(std::move(name));
        return Error(ErrorCode::kRefusedFile, shown(name) + " is a symbolic link" + kOthersCanWrite);
      }
      if (++links > kMaxLinks) return sysError(ELOOP);
      if (OnProc(cur.get())) {
        // The kernel's own links there may name no path at all (an open
        // descriptor's reads "pipe:[...]"), so the kernel follows them,
        // straight to the file: /dev/stdout is the agent's standard output.
        if (last) return stop(std::move(name), true);
        Fd to(Retry([&] { return ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (to.get() < 0) return sysError(errno);
        cur = std::move(to);
        at.push_back(std::move(name));
        continue;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return sysError(errno);
      if (n == 0) return sysError(ENOENT);
      if (static_cast<size_t>(n) == target.size()) return sysError(ENAMETOOLONG);
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> rest = Names(target, toFile);
      names.insert(names.begin(), rest.begin(), rest.end());
      if (target.front() == '/') {
        cur = Fd(Retry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (cur.get() < 0) return sysError(errno);
        absolute = true;
        at.clear();
      }
      if (last) own = false;
      continue;
    }
    if (last) return stop(std::move(name));
    if (!S_ISDIR(st.st_mode)) return sysError(ENOTDIR);
    cur = std::move(next);
    at.push_back(std::move(name));
  }
  return Found{std::move(cur), "", ""};
}

// OpenIn opens the name that the walk found, for `path`, with `opts`.
Result<int> OpenIn(const Found& found, const std::string& path, const OpenOptions& opts) {
  const auto refused = [&](const std::string& why) {
    return Refused(path, found.shown.empty() ? why : found.shown + " " + why);
  };
  if (found.name.empty() || found.name == "." || found.name == "..") return refused(NotKind(opts.kinds));
  const int dir = found.dir.get();
  const char* name = found.name.c_str();
  bool shared = true;
  if (!Shared(dir, shared)) return SysError(path, errno);
  // O_NOFOLLOW: a link in a directory only root and the agent's user write
  // was followed by the walk already, and one anywhere else is refused.
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  // O_NOCTTY: a terminal at the name must not become the agent's.
  int flags = O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!found.kernelLink) flags |= O_NOFOLLOW;
  flags |= opts.access == Access::kAppend ? O_WRONLY | O_APPEND : O_RDONLY;
  Fd fd(Retry([&] { return ::openat(dir, name, flags, opts.mode); }));
  if (fd.get() < 0) {
    const int err = errno;
    // The open refused a link (ELOOP), a directory (EISDIR), a FIFO with no
    // reader or a socket (ENXIO), or another user's file where the kernel
    // protects them (EACCES); the name's own status tells the operator which.
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::optional<std::string> why = Refusal(st, shared, opts.kinds)) return refused(*why);
    }
    return SysError(path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(path, errno);
  if (std::optional<std::string> why = Refusal(st, shared, opts.kinds)) return refused(*why);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return SysError(path, errno);
  return fd.Release();
}

}  // namespace

bool OthersCanWrite(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !OwnedByAgent(dir); }

bool OwnedByAgent(const struct stat& file) { return file.st_uid == 0 || file.st_uid == ::geteuid(); }

Result<int> OpenFile(const std::string& path, const OpenOptions& opts) {
  // The name is opened in the directory that was checked, not looked up
  // again from the top, so that a directory moved in between changes nothing.
  Result<Found> found = Walk(path, Until::kFile);
  if (!found.ok()) return found.error().Wrapped("open " + path + ": ");
  return OpenIn(*found, path, opts);
}

Result<int> OpenDirOf(const std::string& path) {
  Result<Found> found = Walk(path, Until::kHolder);
  if (!found.ok()) return found.error().Wrapped("open " + path + ": ");
  const int fd = Retry([&] { return ::openat(found->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return SysError(path, errno);
  return fd;
}

Written AppendRecords(int fd, std::string_view bytes, std::span<const size_t> ends) {
  Written w = WriteAllCounted(fd, bytes);
  if (w.status.ok()) return w;
  const auto past = std::upper_bound(ends.begin(), ends.end(), w.count);
  const size_t kept = past == ends.begin() ? 0 : *std::prev(past);
  // With O_APPEND the cut part is what the file ends with.
  const auto cut = static_cast<off_t>(w.count - kept);
  if (cut > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end >= cut) (void)::ftruncate(fd, end - cut);
  }
  w.count = kept;
  return w;
}

Status MakeDirs(const std::string& dir) {
  Result<Found> found = Walk(dir, Until::kDir);
  if (!found.ok()) return found.error();
  return {};
}

}  // namespace qb::runtime
