// libFuzzer target: any binding text, read as written and with host names
// resolved by a stand-in resolver that answers from the input itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.h"
#include "sys/ps/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Text before the first NUL is the binding text; NUL-separated pieces
  // after it are what the resolver answers for any name.
  std::string_view text = in.substr(0, in.find('\0'));
  std::vector<std::string> answers;
  if (text.size() < in.size()) {
    for (std::string_view a : runtime::SplitAll(in.substr(text.size() + 1), std::string_view("\0", 1))) {
      answers.emplace_back(a);
    }
  }
  xnet::Resolver resolver = [&answers](const std::string&) -> runtime::Result<std::vector<std::string>> {
    if (answers.empty()) return runtime::Error("no such host");
    return answers;
  };
  for (bool resolve : {false, true}) {
    auto b = sys::ps::ParseBindings(text, resolve, resolver);
    (void)sys::ps::GetBinds(b);
    (void)sys::ps::String(b);
    if (b) {
      if (b->bind.empty()) __builtin_trap();
      (void)b->RequiresIPv6();
    }
  }
  return 0;
}
