#include "runtime/exit.h"

#include <unistd.h>

#include <cstdio>

namespace qb::runtime {

void ProcessExit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace qb::runtime
