#include "sys/locking/locking.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "runtime/files.h"
#include "w32/w32.h"

namespace qb::sys::locking {

runtime::Status LockProcess(const std::string& dir, const std::string& name) {
  if (runtime::Status st = runtime::MakeDirs(dir); !st.ok()) {
    log::Fatalf("error creating locking directory (%s): %s", dir, st.error().message());
  }
  std::string path = (std::filesystem::path(dir) / name).string();
  runtime::Result<int> fd = runtime::OpenFile(path, {.access = runtime::Access::kRead, .mode = 0400});
  if (!fd.ok()) return fd.error();
  if (!w32::LockFile(*fd)) {
    const int err = errno;
    ::close(*fd);
    if (err == EWOULDBLOCK) return runtime::Error(runtime::ErrorCode::kLockHeld, "Cannot lock file");
    return runtime::Error("lock " + path + ": " + std::strerror(err));
  }
  // Never closed: the lock lives as long as the process.
  return {};
}

}  // namespace qb::sys::locking
