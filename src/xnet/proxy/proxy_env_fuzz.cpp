// libFuzzer target: any proxy environment (SOCKS_SERVER, ALL_PROXY,
// NO_PROXY and their lower-case forms) and destinations dialed through the
// dialer it gives. Nothing reaches the network: the default dialer is a
// stand-in that refuses every dial.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/text.h"
#include "xnet/proxy/proxy.h"

namespace {

using namespace qb;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone

class RefusingDialer final : public xnet::Dialer {
 public:
  runtime::Result<xnet::ConnPtr> Dial(const std::string&, const std::string&) override {
    return runtime::Error("refused");
  }
};

}  // namespace

// Lines of the input: the first five are the variables' values in the order
// below; the rest are destinations.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    xnet::proxy::SetDefaultDialer(std::make_shared<RefusingDialer>());
    return true;
  }();
  (void)installed;
  static const char* const kNames[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lines = runtime::SplitAll(in, "\n");
  std::map<std::string, std::string> vars;
  size_t i = 0;
  for (; i < lines.size() && i < std::size(kNames); ++i) {
    if (!lines[i].empty()) vars[kNames[i]] = std::string(lines[i]);
  }
  config::EnvLookup env = [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::shared_ptr<xnet::Dialer> dialer = xnet::proxy::FromEnvironment(env);
  for (size_t n = 0; i < lines.size() && n < 16; ++i, ++n) {
    (void)dialer->Dial("tcp", std::string(lines[i]));
  }
  return 0;
}
