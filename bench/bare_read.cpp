// bare_read FILE: the bare read of scripts/bench-agent, a program of its own
// so that its processor time is measured like the agent's, as a whole
// process. It links libpcap alone: its start-up is that of a small program.

#include <cstdio>
#include <string>

#include "bare_read.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_read FILE\n");
    return 2;
  }
  const auto sum = qb::bench::SumCapturedBytes(argv[1]);
  if (!sum) {
    std::fprintf(stderr, "bare_read: cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*sum));
  return 0;
}
