// libFuzzer target: one resolution of the option registry from any command
// line, environment, configuration file and parameter-store answer. The
// input holds four texts in the FuzzedDataProvider's length-prefixed form:
// command-line arguments (one a line), environment entries (one a line),
// the configuration file, and the parameter store's answer (the rest).

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_fixture.h"

namespace {

using namespace qb::config;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// A parameter store that answers every listing with one decoded page.
class OnePage final : public ParameterStore {
 public:
  explicit OnePage(std::string body) : body_(std::move(body)) {}
  qb::runtime::Result<ParameterPage> GetParametersByPath(const std::string&, const std::string& token) override {
    if (!token.empty()) return ParameterPage{};
    return DecodeParametersReply(200, body_);
  }

 private:
  std::string body_;
};

// Neutralise rebinds a built-in option to a variable of the target's own:
// the version and help switches would end the process, and another
// config-file would read whatever file the input names.
void Neutralise(Config& c, const char* name) {
  static bool flagSink;
  static std::string textSink;
  auto* f = const_cast<Flag*>(c.flags->Lookup(name));
  if (f == nullptr) __builtin_trap();
  if (f->value->IsBoolFlag()) {
    f->value = std::make_unique<detail::BoundValue<bool>>(&flagSink);
  } else {
    f->value = std::make_unique<detail::BoundValue<std::string>>(&textSink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fileFd = memfd_create("qb-config-fuzz", MFD_CLOEXEC);
  if (fileFd < 0) __builtin_trap();
  FuzzedDataProvider in(data, size);
  std::vector<std::string> args = Lines(in.ConsumeRandomLengthString(4096));
  std::vector<std::string> env = Lines(in.ConsumeRandomLengthString(4096));
  std::string file = in.ConsumeRandomLengthString(16384);
  std::string reply = in.ConsumeRemainingBytesAsString();

  if (ftruncate(fileFd, 0) != 0) __builtin_trap();
  if (pwrite(fileFd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) __builtin_trap();

  Config c;
  testing::Options o;
  testing::Register(c, o);
  for (const char* name : {"version", "help", "h", "help-json", "config-file"}) Neutralise(c, name);
  c.ConfigFile = "/proc/self/fd/" + std::to_string(fileFd);
  c.Environ = env;
  c.NewParameterStore = [&reply]() -> std::unique_ptr<ParameterStore> { return std::make_unique<OnePage>(reply); };
  (void)c.Parse(args);
  (void)c.CurrentConfig();
  (void)c.MarshalJSON();
  return 0;
}
