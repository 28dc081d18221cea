#pragma once
// Bindings: the server addresses whose traffic is captured, parsed from the
// comma-separated binding text, optionally inside "namespace@(...)".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/addr.h"

namespace qb::sys::ps {

// Bindings is a parsed binding list: canonical bind texts (never empty in a
// parsed record) and the namespace named in front of them, if any.
struct Bindings {
  std::vector<std::string> bind;
  std::string namespace_;

  // GetBinds: the bind texts joined with ",".
  std::string GetBinds() const;
  std::string GetNamespace() const { return namespace_; }
  // RequiresIPv6: some bind text is bracketed.
  bool RequiresIPv6() const;
  // String: "ns@(binds)" or "binds".
  std::string String() const;
};

// ParseBindings parses the text; none when invalid. With `resolve`, host
// names are looked up through `resolver` and the result is sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const xnet::Resolver& resolver = xnet::SystemResolver);

// GetBinds and String of a possibly absent record ("" for none).
std::string GetBinds(const std::optional<Bindings>& b);
std::string String(const std::optional<Bindings>& b);

// SetDefaultNetNamespace is the network-namespace hook: it does nothing here,
// and the function it returns (run on every way out) does nothing either.
std::function<void()> SetDefaultNetNamespace();

// NetNamespaceScope runs the hook when made and its undo function when it
// goes, on every way out of the scope that holds it.
class NetNamespaceScope {
 public:
  NetNamespaceScope() : undo_(SetDefaultNetNamespace()) {}
  ~NetNamespaceScope() {
    if (undo_) undo_();
  }
  NetNamespaceScope(const NetNamespaceScope&) = delete;
  NetNamespaceScope& operator=(const NetNamespaceScope&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace qb::sys::ps
