#include "support/netns.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/exit.h"

namespace qb::test {

bool CanUseNetns() { return geteuid() == 0 && std::system("unshare --net true >/dev/null 2>&1") == 0; }

void EnterNetns(const char* setup) {
  if (unshare(CLONE_NEWNET) != 0 || std::system(setup) != 0) {
    std::fprintf(stderr, "FAIL cannot set up the namespace\n");
    runtime::ProcessExit(3);
  }
}

}  // namespace qb::test
