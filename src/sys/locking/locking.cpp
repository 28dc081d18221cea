#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "w32/w32.h"

namespace qb::sys::locking {
namespace {

// MakeDirs is mkdir -p with mode 0755 (before the umask).
std::error_code MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return std::error_code(errno, std::generic_category());
  }
  if (!std::filesystem::is_directory(p, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

runtime::Status LockProcess(const std::string& dir, const std::string& name) {
  if (std::error_code ec = MakeDirs(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, std::strerror(ec.value()));
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return runtime::Error(std::string("open ") + path + ": " + std::strerror(errno));
  if (!w32::LockFile(fd)) {
    ::close(fd);
    return runtime::Error("Cannot lock file");
  }
  // Never closed: the lock lives as long as the process.
  return {};
}

}  // namespace qb::sys::locking
