#include "runtime/procs.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace qb::runtime {
namespace {

// CpuMask is a processor mask sized for `count` processor numbers, as the
// kernel's calls take it.
class CpuMask {
 public:
  explicit CpuMask(size_t count) : count_(count), bytes_(CPU_ALLOC_SIZE(count)), set_(CPU_ALLOC(count)) {
    CPU_ZERO_S(bytes_, set_);
  }
  ~CpuMask() { CPU_FREE(set_); }
  CpuMask(const CpuMask&) = delete;
  CpuMask& operator=(const CpuMask&) = delete;

  size_t bytes() const { return bytes_; }
  cpu_set_t* get() { return set_; }
  void Add(int cpu) { CPU_SET_S(static_cast<size_t>(cpu), bytes_, set_); }
  ProcessorSet Members() const {
    ProcessorSet out;
    for (size_t cpu = 0; cpu < count_; ++cpu) {
      if (CPU_ISSET_S(cpu, bytes_, set_)) out.push_back(static_cast<int>(cpu));
    }
    return out;
  }

 private:
  const size_t count_;
  const size_t bytes_;
  cpu_set_t* const set_;
};

Error SystemError(const char* call) { return Error(std::string(call) + ": " + std::strerror(errno)); }

// Threads lists the ids of the process's threads.
Result<std::set<pid_t>> Threads() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && end == name.data() + name.size()) out.insert(tid);
  }
  if (ec) return Error("/proc/self/task: " + ec.message());
  return out;
}

// A thread that starts while the process is confined may have been made by
// one not yet confined; each look after the first finds only such threads.
constexpr int kLooks = 16;

std::atomic<size_t> confinedTo{0};

}  // namespace

Result<ProcessorSet> AllowedProcessors() {
  // The kernel refuses a mask smaller than its own: grow until it fits.
  for (size_t count = 1024; count <= (size_t{1} << 20); count *= 2) {
    CpuMask mask(count);
    if (sched_getaffinity(0, mask.bytes(), mask.get()) == 0) return mask.Members();
    if (errno != EINVAL) break;
  }
  return SystemError("sched_getaffinity");
}

ProcessorSet ChooseProcessors(const ProcessorSet& allowed, int64_t numProcs) {
  if (numProcs <= 0 || static_cast<uint64_t>(numProcs) >= allowed.size()) return allowed;
  return ProcessorSet(allowed.begin(), allowed.begin() + numProcs);
}

Status ConfineProcessors(const ProcessorSet& set) {
  if (set.empty()) return Error("no processor to run on");
  CpuMask mask(static_cast<size_t>(set.back()) + 1);
  for (int cpu : set) mask.Add(cpu);
  if (sched_setaffinity(0, mask.bytes(), mask.get()) != 0) return SystemError("sched_setaffinity");
  std::set<pid_t> confined{gettid()};
  for (int look = 0; look < kLooks; ++look) {
    Result<std::set<pid_t>> threads = Threads();
    if (!threads.ok()) return threads.error();
    bool found = false;
    for (pid_t tid : *threads) {
      if (!confined.insert(tid).second) continue;
      found = true;
      // A thread that has ended since the look is no error.
      if (sched_setaffinity(tid, mask.bytes(), mask.get()) != 0 && errno != ESRCH) {
        return SystemError("sched_setaffinity");
      }
    }
    if (!found) {
      confinedTo.store(set.size(), std::memory_order_relaxed);
      return {};
    }
  }
  return Error("threads kept starting while the process was confined");
}

size_t Processors() {
  if (const size_t n = confinedTo.load(std::memory_order_relaxed); n != 0) return n;
  static const size_t atStart = [] {
    Result<ProcessorSet> allowed = AllowedProcessors();
    if (allowed.ok() && !allowed->empty()) return allowed->size();
    return size_t{std::max(1u, std::thread::hardware_concurrency())};
  }();
  return atStart;
}

}  // namespace qb::runtime
