#include "prof/prof.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/flagset.h"
#include "log/log.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "xnet/addr.h"

#ifdef QB_HAVE_GPERFTOOLS
#include <dlfcn.h>
#include <gperftools/profiler.h>
#endif

namespace qb::prof {
namespace {

// The shortest interval between two profiles.
constexpr runtime::Duration kMinInterval = std::chrono::seconds(1);

#ifdef QB_HAVE_GPERFTOOLS
// The profiler's library is opened on the first profile asked for, not linked:
// loading it and its dependencies would cost every run of the agent, and a
// run profiles only on request. It stays open for the rest of the process.
struct Profiler {
  decltype(&ProfilerStart) start = nullptr;
  decltype(&ProfilerStop) stop = nullptr;
};

const Profiler* OpenProfiler() {
  static const Profiler profiler = [] {
    Profiler p;
    if (void* lib = ::dlopen(QB_PROFILER_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
      p.start = reinterpret_cast<decltype(&ProfilerStart)>(::dlsym(lib, "ProfilerStart"));
      p.stop = reinterpret_cast<decltype(&ProfilerStop)>(::dlsym(lib, "ProfilerStop"));
    }
    return p;
  }();
  return profiler.start && profiler.stop ? &profiler : nullptr;
}
#endif

// CpuProfile is one interval's CPU profile in a private temporary file,
// read back and removed when it stops.
class CpuProfile {
 public:
  runtime::Status Start() {
#ifdef QB_HAVE_GPERFTOOLS
    profiler_ = OpenProfiler();
    if (!profiler_) return runtime::Error("cannot load the CPU profiler " QB_PROFILER_LIBRARY);
    char name[] = "/tmp/qb-cpu-profile-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return runtime::Error("cannot make a profile file");
    ::close(fd);
    path_ = name;
    if (!profiler_->start(path_.c_str())) {
      ::unlink(path_.c_str());
      return runtime::Error("the CPU profiler is already running or cannot write its file");
    }
    return {};
#else
    return runtime::Error("this build has no CPU profiler");
#endif
  }
  std::string Stop() {
#ifdef QB_HAVE_GPERFTOOLS
    profiler_->stop();
#endif
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    ::unlink(path_.c_str());
    return data.str();
  }

 private:
  std::string path_;
#ifdef QB_HAVE_GPERFTOOLS
  const Profiler* profiler_ = nullptr;
#endif
};

}  // namespace

runtime::Status ProfileWith(const std::string& option, const Sender& send, runtime::Clock& clock,
                            runtime::Signal* cut) {
  std::vector<std::string_view> parts = runtime::SplitAll(option, "/");
  if (parts.size() != 2) return runtime::Error(runtime::Format("prof: option '%s' isn't type/duration", option));
  runtime::Result<runtime::Duration> interval = config::ParseDuration(parts[1]);
  if (interval.ok() && *interval < kMinInterval) {
    // Any source may set the option, the web API's configuration on every
    // agent at once; a shorter interval would upload in a tight loop.
    interval = runtime::Error(runtime::Format("interval %v is below %v", *interval, kMinInterval));
  }
  if (!interval.ok()) {
    return runtime::Error(runtime::Format("prof: bad duration in option '%s': %v", option, interval.error()));
  }
  const std::string kind(parts[0]);
  if (kind == "heap" || kind == "block" || kind == "mutex" || kind == "threadcreate" || kind == "tasks") {
    return runtime::Error(runtime::Format("prof: profile type '%s' is not supported by this build", kind));
  }
  if (kind != "cpu") return runtime::Error(runtime::Format("prof: bad profile type in option '%s'", option));
  log::Println(runtime::Format("will send %s profile every %v", kind, *interval));
  for (;;) {
    CpuProfile profile;
    if (runtime::Status st = profile.Start(); !st.ok()) {
      return runtime::Error(runtime::Format("prof: error starting CPU profile: %v", st.error()));
    }
    bool slept = clock.SleepUntil(clock.Mono() + *interval, cut);
    std::string data = profile.Stop();
    if (!slept) return runtime::Error("prof: stopped");
    api_client::Reply r = send(kind, data);
    if (!r.ok()) {
      log::Warnln("error sending", kind, "profile:", r.error());
    } else {
      log::Println("sent", kind, "profile");
    }
  }
}

runtime::Status Profile(const std::shared_ptr<api_client::Client>& client, uint64_t host, const std::string& name,
                        const std::string& option) {
  Sender send = [client, host, name](std::string_view kind, std::string_view data) {
    return client->Agents.SendProfile(host, name, kind, data);
  };
  return ProfileWith(option, send, runtime::SystemClock());
}

}  // namespace qb::prof
