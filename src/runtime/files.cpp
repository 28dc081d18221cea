#include "runtime/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>

namespace qb::runtime {
namespace {

constexpr const char* kOthersCanWrite = " in a directory others can write";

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

// Refusal gives why the file `st` is not to be used under the name, or
// nothing when it may be.
std::optional<std::string> Refusal(const struct stat& st, bool othersCanWrite, FileKinds kinds) {
  if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link") + kOthersCanWrite;
  const bool stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(stream && kinds == FileKinds::kRegularOrStream)) {
    return kinds == FileKinds::kRegular ? "not a regular file" : "not a regular file, FIFO or character device";
  }
  if (othersCanWrite && !OwnedByAgent(st)) {
    return "is owned by uid " + std::to_string(st.st_uid) + kOthersCanWrite;
  }
  return std::nullopt;
}

// OpenIn opens `name` in the directory `dir` (a descriptor) with `opts`.
Result<int> OpenIn(int dir, const std::string& name, const std::string& path, const OpenOptions& opts) {
  struct stat dirStatus {};
  if (::fstat(dir, &dirStatus) != 0) return SysError(path, errno);
  const bool shared = OthersCanWrite(dirStatus);
  // O_NONBLOCK: opening a FIFO would otherwise wait for its other end.
  // O_NOCTTY: a terminal at the name must not become the agent's.
  int flags = O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= opts.access == Access::kAppend ? O_WRONLY | O_APPEND : O_RDONLY;
  if (shared) flags |= O_NOFOLLOW;
  const int fd = Retry([&] { return ::openat(dir, name.c_str(), flags, opts.mode); });
  if (fd < 0) {
    const int err = errno;
    // The open refused a link (ELOOP), a directory (EISDIR), a FIFO with no
    // reader or a socket (ENXIO), or another user's file where the kernel
    // protects them (EACCES); the name's own status tells the operator which.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, shared ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
      if (std::optional<std::string> why = Refusal(st, shared, opts.kinds)) return Refused(path, *why);
    }
    return SysError(path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(path, err);
  }
  if (std::optional<std::string> why = Refusal(st, shared, opts.kinds)) {
    ::close(fd);
    return Refused(path, *why);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError(path, err);
  }
  return fd;
}

}  // namespace

bool OthersCanWrite(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !OwnedByAgent(dir); }

bool OwnedByAgent(const struct stat& file) { return file.st_uid == 0 || file.st_uid == ::geteuid(); }

Result<int> OpenFile(const std::string& path, const OpenOptions& opts) {
  // The name is opened in the directory that was checked, not looked up
  // again from the top, so that a directory moved in between changes nothing.
  const std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  const int dirFd = Retry([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (dirFd < 0) return SysError(path, errno);
  Result<int> fd = OpenIn(dirFd, p.filename().string(), path, opts);
  ::close(dirFd);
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
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Error(std::strerror(errno));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Error(std::strerror(ENOTDIR));
  return {};
}

}  // namespace qb::runtime
