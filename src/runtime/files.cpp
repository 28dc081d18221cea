#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace qb::runtime {
namespace {

Error Refused(const std::string& path, const char* why) {
  return Error(ErrorCode::kRefusedFile, "open " + path + ": " + why);
}

}  // namespace

Result<int> OpenAppend(const std::string& path, mode_t mode) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // The open refused a link (ELOOP), a FIFO with no reader (ENXIO) or a
    // directory (EISDIR); the name's own status tells the operator which.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Refused(path, "is a symbolic link");
      if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
    }
    return Error("open " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refused(path, "not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error("open " + path + ": " + std::strerror(err));
  }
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
