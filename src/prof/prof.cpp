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
#include <gperftools/profiler.h>
#endif

namespace qb::prof {
namespace {

// CpuProfile is one interval's CPU profile in a private temporary file,
// read back and removed when it stops.
class CpuProfile {
 public:
  runtime::Status Start() {
#ifdef QB_HAVE_GPERFTOOLS
    char name[] = "/tmp/qb-cpu-profile-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return runtime::Error("cannot make a profile file");
    ::close(fd);
    path_ = name;
    if (!ProfilerStart(path_.c_str())) {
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
    ProfilerStop();
#endif
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    ::unlink(path_.c_str());
    return data.str();
  }

 private:
  std::string path_;
};

}  // namespace

runtime::Status ProfileWith(const std::string& option, const Sender& send, runtime::Clock& clock,
                            runtime::Signal* cut) {
  std::vector<std::string_view> parts = runtime::SplitAll(option, "/");
  if (parts.size() != 2) return runtime::Error(runtime::Format("prof: option '%s' isn't type/duration", option));
  runtime::Result<runtime::Duration> interval = config::ParseDuration(parts[1]);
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
