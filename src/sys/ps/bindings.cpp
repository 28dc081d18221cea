#include "sys/ps/bindings.h"

#include <algorithm>

#include "runtime/text.h"
#include "xnet/addr.h"

namespace qb::sys::ps {

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind.size(); ++i) {
    if (i > 0) out += ',';
    out += bind[i];
  }
  return out;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind.begin(), bind.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const xnet::Resolver& resolver) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    const auto pieces = runtime::SplitAll(text, "@(");
    if (pieces.size() != 2 || pieces[0].empty()) return std::nullopt;
    if (pieces[1].size() < 2 || pieces[1].back() != ')') return std::nullopt;
    out.namespace_ = std::string(pieces[0]);
    list = pieces[1].substr(0, pieces[1].size() - 1);
  }
  for (std::string_view item : runtime::SplitAll(list, ",")) {
    if (resolve) {
      auto binds = xnet::GetOrResolveBindStr(item, resolver);
      if (binds.empty()) return std::nullopt;
      for (auto& b : binds) out.bind.push_back(std::move(b));
    } else {
      std::string b = xnet::GetBindStr(item);
      if (b.empty()) return std::nullopt;
      out.bind.push_back(std::move(b));
    }
  }
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  if (out.bind.empty()) return std::nullopt;
  return out;
}

std::string GetBinds(const std::optional<Bindings>& b) { return b ? b->GetBinds() : ""; }
std::string String(const std::optional<Bindings>& b) { return b ? b->String() : ""; }

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace qb::sys::ps
