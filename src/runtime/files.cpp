#include "runtime/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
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

// The errors of the walk and the open have no path in front; OpenFile and
// OpenDirOf put "open <path>: " there.
Error SysError(int err) { return Error(std::strerror(err)); }

// Refuse is the refusal of the name `shown` (none when it is the path's own
// final name) for `why`.
Error Refuse(const std::string& shown, const std::string& why) {
  return Error(ErrorCode::kRefusedFile, shown.empty() ? why : shown + " " + why);
}

Error InPath(const std::string& path, const Error& err) { return err.Wrapped("open " + path + ": "); }

// NotKind is the refusal of a name that is none of `kinds`.
const char* NotKind(FileKinds kinds) {
  return kinds == FileKinds::kRegular ? "not a regular file" : "not a regular file, FIFO or character device";
}

// Links is the refusal of a name that has other names where others can
// write: a second name is no sign that whoever made it owns what it names.
std::string Links(const struct stat& st) { return "has " + std::to_string(st.st_nlink) + " links" + kOthersCanWrite; }

// Refusal gives why the file `st` is not to be used under the name, or
// nothing when it may be.
std::optional<std::string> Refusal(const struct stat& st, bool othersCanWrite, FileKinds kinds) {
  if (S_ISLNK(st.st_mode)) {
    // Only a link planted after the walk looked is met here; where the
    // directory is the operator's, the open's own error says it.
    if (!othersCanWrite) return std::nullopt;
    return std::string("is a symbolic link") + kOthersCanWrite;
  }
  const bool stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(stream && kinds == FileKinds::kRegularOrStream)) return NotKind(kinds);
  if (othersCanWrite && !OwnedByAgent(st)) {
    return "is owned by uid " + std::to_string(st.st_uid) + kOthersCanWrite;
  }
  if (othersCanWrite && S_ISREG(st.st_mode) && st.st_nlink > 1) return Links(st);
  return std::nullopt;
}

// NamesNoFile tells whether a final name can name no file: the empty name
// that a final slash leaves, ".", "..".
bool NamesNoFile(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// Starting holds the descriptors that the process was started with.
struct Starting {
  std::mutex mu;
  std::vector<int> fds;  // ascending
};

Starting& StartingDescriptors() {
  static Starting s;
  return s;
}

bool StartedWith(int fd) {
  Starting& s = StartingDescriptors();
  std::lock_guard<std::mutex> g(s.mu);
  return std::binary_search(s.fds.begin(), s.fds.end(), fd);
}

// DescriptorsDir tells whether `dir` is the kernel's directory of the
// process's own descriptors, as the process's or as the calling thread's.
bool DescriptorsDir(const struct stat& dir) {
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat st {};
    if (::stat(own, &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) return true;
  }
  return false;
}

// DescriptorNumber reads a name of that directory as the kernel does: a
// decimal number without leading zeros.
std::optional<int> DescriptorNumber(const std::string& name) {
  int fd = -1;
  const char* end = name.data() + name.size();
  const auto [stop, ec] = std::from_chars(name.data(), end, fd);
  if (name.empty() || !IsDigit(name[0]) || ec != std::errc() || stop != end || std::to_string(fd) != name) {
    return std::nullopt;
  }
  return fd;
}

// Until says where a walk stops.
enum class Until : uint8_t {
  kHolder,  // at the directory that holds the path's own final name
  kFile,    // at the directory that holds the file the path leads to
  kDir,     // at the path itself, a directory, made with missing parents
};

// Found is where a walk stopped: a directory (an O_PATH descriptor), whether
// others can write it, and the name in it that the path leads to (empty for
// Until::kDir). `shown` is that name as the walk reached it, for the
// messages, and empty while it is the path's own final name. `kernelLink`
// says that the name is a link of the process files, for the open to follow
// itself; `descriptor`, that it is one of the process's own descriptors.
struct Found {
  Fd dir;
  bool shared = true;
  std::string name;
  std::string shown;
  bool kernelLink = false;
  std::optional<int> descriptor;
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

Fd OpenDirAt(int from, const char* name) {
  return Fd(Retry([&] { return ::openat(from, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
}

// Walk looks the names of `path` up one at a time from "/" or the working
// directory, judging each by the directory that holds it: a symbolic link
// is followed in a directory that no one but root and the agent's user can
// write, and in any other only when root or the agent's user owns it and it
// has no other name. The link is read through the descriptor whose owner
// was judged, so a link put in its place afterwards is never the one
// followed. A link's target goes on from the link's directory, or from "/".
// With Until::kDir a missing directory is made (0755). The error's text has
// no path in front: a refusal (kRefusedFile) or the system's error.
Result<Found> Walk(std::string_view path, Until until) {
  const bool toFile = until != Until::kDir;
  std::deque<std::string> names = Names(path, toFile);
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> at;  // the names that led to `cur`, for the messages
  const auto shownAt = [&](const std::string& name) {
    std::string s = absolute ? "/" : "";
    for (const std::string& n : at) s += n + "/";
    return s + name;
  };
  Fd cur;
  struct stat curStatus {};
  // enter makes `dir` the directory the walk stands in; false with errno set
  // when it cannot be.
  const auto enter = [&](Fd dir) {
    if (dir.get() < 0 || ::fstat(dir.get(), &curStatus) != 0) return false;
    cur = std::move(dir);
    return true;
  };
  if (!enter(OpenDirAt(AT_FDCWD, absolute ? "/" : "."))) return SysError(errno);
  bool own = true;  // the final name is still the path's own
  // shown is a name as the messages give it: nothing for the path's own
  // final name.
  const auto shown = [&](const std::string& name, bool last) { return last && own ? "" : shownAt(name); };
  const auto stop = [&](std::string name, bool kernelLink = false) -> Result<Found> {
    std::string as = shown(name, true);
    std::optional<int> descriptor;
    if (until == Until::kFile && DescriptorsDir(curStatus)) descriptor = DescriptorNumber(name);
    const bool shared = OthersCanWrite(curStatus);
    return Found{std::move(cur), shared, std::move(name), std::move(as), kernelLink, descriptor};
  };
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    const bool last = toFile && names.empty();
    if (last && (until == Until::kHolder || NamesNoFile(name))) return stop(std::move(name));
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The kernel's ".." of a directory: no one can plant it.
      if (!enter(OpenDirAt(cur.get(), ".."))) return SysError(errno);
      if (!at.empty() && at.back() != "..") {
        at.pop_back();
      } else if (!absolute) {
        at.emplace_back("..");
      }
      continue;
    }
    const auto lookUp = [&] { return ::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); };
    Fd next(Retry(lookUp));
    if (next.get() < 0 && errno == ENOENT && until == Until::kDir) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return SysError(errno);
      next = Fd(Retry(lookUp));
    }
    if (next.get() < 0) {
      // A final name that is not there yet is made by the open, which tells
      // any other failure.
      if (last) return stop(std::move(name));
      return SysError(errno);
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return SysError(errno);
    if (!S_ISLNK(st.st_mode)) {
      if (last) return stop(std::move(name));
      if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR);
      cur = std::move(next);
      curStatus = st;
      at.push_back(std::move(name));
      continue;
    }
    if (OthersCanWrite(curStatus)) {
      // Root's own or the agent's, as the kernel follows a link in a shared
      // directory that the one who follows it owns.
      if (!OwnedByAgent(st)) return Refuse(shown(name, last), std::string("is a symbolic link") + kOthersCanWrite);
      if (st.st_nlink > 1) return Refuse(shown(name, last), Links(st));
    }
    if (++links > kMaxLinks) return SysError(ELOOP);
    if (OnProc(cur.get())) {
      // The kernel's own links there may name no path at all (an open
      // descriptor's reads "pipe:[...]"), so the kernel follows them,
      // straight to the file: /dev/stdout is the agent's standard output.
      if (last) return stop(std::move(name), true);
      if (!enter(OpenDirAt(cur.get(), name.c_str()))) return SysError(errno);
      at.push_back(std::move(name));
      continue;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
    if (n < 0) return SysError(errno);
    if (static_cast<size_t>(n) == target.size()) return SysError(ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    std::deque<std::string> rest = Names(target, toFile);
    names.insert(names.begin(), rest.begin(), rest.end());
    if (target.starts_with('/')) {
      if (!enter(OpenDirAt(AT_FDCWD, "/"))) return SysError(errno);
      absolute = true;
      at.clear();
    }
    if (last) own = false;
  }
  return stop("");
}

// Open opens the name that the walk found with `opts`.
Result<int> Open(const Found& found, const OpenOptions& opts) {
  if (NamesNoFile(found.name)) return Refuse(found.shown, NotKind(opts.kinds));
  const int dir = found.dir.get();
  const char* name = found.name.c_str();
  // O_NOFOLLOW: a link that the rule follows was followed by the walk
  // already, and any other is refused.
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  // O_NOCTTY: a terminal at the name must not become the agent's.
  int flags = O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!found.kernelLink) flags |= O_NOFOLLOW;
  flags |= opts.access == Access::kAppend ? O_WRONLY | O_APPEND : O_RDONLY;
  Fd fd(Retry([&] { return ::openat(dir, name, flags, opts.mode); }));
  struct stat st {};
  if (fd.get() < 0) {
    const int err = errno;
    // The open refused a link (ELOOP), a directory (EISDIR), a FIFO with no
    // reader or a socket (ENXIO), or another user's file where the kernel
    // protects them (EACCES); the name's own status tells the operator which.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::optional<std::string> why = Refusal(st, found.shared, opts.kinds)) return Refuse(found.shown, *why);
    }
    return SysError(err);
  }
  if (::fstat(fd.get(), &st) != 0) return SysError(errno);
  if (std::optional<std::string> why = Refusal(st, found.shared, opts.kinds)) return Refuse(found.shown, *why);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return SysError(errno);
  return fd.Release();
}

// OpenPath opens `path` by the rule; with `descriptors`, a name that is one
// of the process's own descriptors gives a duplicate of it.
Result<Opened> OpenPath(const std::string& path, const OpenOptions& opts, bool descriptors) {
  // The name is opened in the directory that was checked, not looked up
  // again from the top, so that a directory moved in between changes nothing.
  Result<Found> found = Walk(path, Until::kFile);
  if (!found.ok()) return InPath(path, found.error());
  if (descriptors && found->descriptor) {
    // One the process opened itself (its log file, a pipe of its own) is
    // not the operator's to write into.
    if (!StartedWith(*found->descriptor)) {
      return InPath(path, Refuse(found->shown, "is not a descriptor the agent was started with"));
    }
    const int fd = ::fcntl(*found->descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return InPath(path, SysError(errno));
    return Opened{fd, true};
  }
  Result<int> fd = Open(*found, opts);
  if (!fd.ok()) return InPath(path, fd.error());
  return Opened{*fd, false};
}

}  // namespace

bool OthersCanWrite(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !OwnedByAgent(dir); }

bool OwnedByAgent(const struct stat& file) { return file.st_uid == 0 || file.st_uid == ::geteuid(); }

void NoteStartingDescriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const std::optional<int> fd = DescriptorNumber(e->d_name);
      if (!fd || *fd == ::dirfd(d)) continue;
      // What came across exec is not close-on-exec, or exec would have
      // closed it; the libraries' own, opened before main (a pipe of the
      // stack unwinder's), are.
      const int flags = ::fcntl(*fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.push_back(*fd);
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  Starting& s = StartingDescriptors();
  std::lock_guard<std::mutex> g(s.mu);
  s.fds = std::move(fds);
}

Result<int> OpenFile(const std::string& path, const OpenOptions& opts) {
  Result<Opened> opened = OpenPath(path, opts, false);
  if (!opened.ok()) return opened.error();
  return opened->fd;
}

Result<Opened> OpenFileOrDescriptor(const std::string& path, const OpenOptions& opts) {
  return OpenPath(path, opts, true);
}

Result<int> OpenDirOf(const std::string& path) {
  Result<Found> found = Walk(path, Until::kHolder);
  if (!found.ok()) return InPath(path, found.error());
  return found->dir.Release();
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
