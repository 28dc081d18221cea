#include "core/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb::core::log {

qb::runtime::Result<size_t> WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qb::runtime::Error(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace qb::core::log
