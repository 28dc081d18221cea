// timed_run REPORT PROGRAM [ARG...]: runs PROGRAM and writes to REPORT the
// figures scripts/bench-agent reads, "<exit status> <processor seconds>
// <peak resident KiB> <wall seconds>", the first three from the kernel's
// accounting of that one process. /usr/bin/time -v prints processor time in
// hundredths of a second only, too coarse for the fixed cost of a run, and
// a child the Python script spawned itself would carry the script's own peak
// resident size (the kernel keeps the spawning process's peak through exec);
// a small process of its own does neither.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timed_run REPORT PROGRAM [ARG...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("timed_run: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror("timed_run: exec");
    _exit(127);
  }
  int status = 0;
  rusage use{};
  while (wait4(pid, &status, 0, &use) < 0) {
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("timed_run: report");
    return 1;
  }
  std::fprintf(out, "%d %.6f %ld %.6f\n", code, cpu, use.ru_maxrss, wall.count());
  return std::fclose(out) == 0 ? 0 : 1;
}
