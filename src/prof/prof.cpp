#include "prof/prof.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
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
#ifdef QB_TCMALLOC_LIBRARY
#include <gperftools/malloc_extension.h>
#endif

namespace qb::prof {
namespace {

// The shortest interval between two profiles.
constexpr runtime::Duration kMinInterval = std::chrono::seconds(1);

#ifdef QB_HAVE_GPERFTOOLS
// Symbol is the entry point `name` of an opened library.
template <typename F>
F Symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(::dlsym(lib, name));
}

// Opened is the entry points of `Api`, resolved once for the process from its
// library (opened by its run-time name with its dlopen mode, and kept open);
// nullptr when the library or an entry point is missing.
template <typename Api>
const Api* Opened() {
  static const Api api = [] {
    void* lib = ::dlopen(Api::kLibrary, Api::kMode);
    return lib ? Api::From(lib) : Api{};
  }();
  return api.Complete() ? &api : nullptr;
}

// The CPU profiler's library is opened on the first CPU profile asked for, not
// linked: loading it and its dependencies would cost every run of the agent,
// and a run profiles only on request.
struct CpuProfiler {
  static constexpr const char* kLibrary = QB_PROFILER_LIBRARY;
  static constexpr int kMode = RTLD_NOW | RTLD_LOCAL;
  decltype(&ProfilerStart) start = nullptr;
  decltype(&ProfilerStop) stop = nullptr;

  static CpuProfiler From(void* lib) {
    return {Symbol<decltype(start)>(lib, "ProfilerStart"), Symbol<decltype(stop)>(lib, "ProfilerStop")};
  }
  bool Complete() const { return start && stop; }
};
#endif

#ifdef QB_TCMALLOC_LIBRARY
// The heap profile is tcmalloc's sample of the live heap. It sees only what
// tcmalloc allocates, so it serves only a program linked with tcmalloc as
// its allocator: the library is looked up among those already loaded, never
// loaded into a process that allocates through another allocator. The
// sampling period is the library's flag that TCMALLOC_SAMPLE_PARAMETER sets
// when it loads; tcmalloc reads it at every sampling decision, so a new
// period takes hold in each thread once that thread has allocated the
// stretch (10 MB at most) it had already set aside. The library offers no
// setter for the flag; its variable is the one gperftools' own flag
// declarations name.
struct HeapSampler {
  static constexpr const char* kLibrary = QB_TCMALLOC_LIBRARY;
  static constexpr int kMode = RTLD_NOW | RTLD_NOLOAD;
  decltype(&MallocExtension::instance) extension = nullptr;
  int64_t* period = nullptr;

  static HeapSampler From(void* lib) {
    return {
        Symbol<decltype(extension)>(lib, "_ZN15MallocExtension8instanceEv"),
        static_cast<int64_t*>(::dlsym(
            lib,
            "_ZN61FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead31FLAGS_tcmalloc_sample_parameterE"))};
  }
  bool Complete() const { return extension && period; }
};
#endif

bool HaveHeapProfiler() {
#ifdef QB_TCMALLOC_LIBRARY
  return Opened<HeapSampler>() != nullptr;
#else
  return false;
#endif
}

// Recorder takes the profile of one kind over each interval; destroying it
// undoes what profiling set up.
class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  virtual ~Recorder() = default;
  // Begin starts the profile of an interval; its error ends the uploader.
  virtual runtime::Status Begin() = 0;
  // End ends the interval and returns its profile.
  virtual std::string End() = 0;
};

// CpuRecorder writes each interval's CPU profile to a private temporary
// file, read back and removed when the interval ends.
class CpuRecorder final : public Recorder {
 public:
  runtime::Status Begin() override {
    runtime::Status st = Start();
    if (!st.ok()) return runtime::Error(runtime::Format("prof: error starting CPU profile: %v", st.error()));
    return st;
  }
  std::string End() override {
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
  runtime::Status Start() {
#ifdef QB_HAVE_GPERFTOOLS
    profiler_ = Opened<CpuProfiler>();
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

  std::string path_;
#ifdef QB_HAVE_GPERFTOOLS
  const CpuProfiler* profiler_ = nullptr;
#endif
};

#ifdef QB_TCMALLOC_LIBRARY
// HeapRecorder samples the heap once per 4096 bytes allocated for as long as
// it lives, and puts the period back when it goes; each interval's profile
// is the sample of the objects live at its end.
class HeapRecorder final : public Recorder {
 public:
  static constexpr int64_t kSampleBytes = 4096;

  explicit HeapRecorder(const HeapSampler* sampler) : sampler_(sampler), restore_(*sampler->period) {
    *sampler_->period = kSampleBytes;
  }
  ~HeapRecorder() override { *sampler_->period = restore_; }
  runtime::Status Begin() override { return {}; }
  std::string End() override {
    std::string data;
    sampler_->extension()->GetHeapSample(&data);
    return data;
  }

 private:
  const HeapSampler* sampler_;
  int64_t restore_;
};
#endif

// StartRecorder makes the set-up of `kind` and returns its recorder; an
// unknown or unsupported kind is the error that ends the uploader.
runtime::Result<std::unique_ptr<Recorder>> StartRecorder(const std::string& kind, const std::string& option) {
  if ((kind == "heap" && !HaveHeapProfiler()) || kind == "block" || kind == "mutex" || kind == "threadcreate" ||
      kind == "tasks") {
    return runtime::Error(runtime::Format("prof: profile type '%s' is not supported by this build", kind));
  }
  if (kind == "cpu") return std::unique_ptr<Recorder>(std::make_unique<CpuRecorder>());
#ifdef QB_TCMALLOC_LIBRARY
  if (kind == "heap") return std::unique_ptr<Recorder>(std::make_unique<HeapRecorder>(Opened<HeapSampler>()));
#endif
  return runtime::Error(runtime::Format("prof: bad profile type in option '%s'", option));
}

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
  runtime::Result<std::unique_ptr<Recorder>> recorder = StartRecorder(kind, option);
  if (!recorder.ok()) return recorder.error();
  log::Println(runtime::Format("will send %s profile every %v", kind, *interval));
  for (;;) {
    if (runtime::Status st = (*recorder)->Begin(); !st.ok()) return st;
    bool slept = clock.SleepUntil(clock.Mono() + *interval, cut);
    std::string data = (*recorder)->End();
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
