// libFuzzer target: any text through the URL parser, as written and as a
// proxy value read with an implied "http://". A parsed URL prints and is
// taken apart again without fault. A URL to connect to that is accepted
// names a host and port that a dialer reads back the same way, and each
// line that shows it (the value alone, or quoted in a message) masks its
// password whole: the text up to the password stays, then come the mask
// and an '@', and after that nothing but the text from the '@' that ends
// the user info on (or from a later '@' the masking took for the end), other
// passwords in it masked too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/text.h"
#include "runtime/format.h"
#include "xnet/addr.h"
#include "xnet/dial.h"
#include "xnet/url.h"

namespace {

using namespace qb;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// CheckDialAddress: the host and port a dial gets, joined as a dialer is
// given them, split back into the same two; a host holding a ':' is an IPv6
// address.
void CheckDialAddress(const xnet::URL& u) {
  const std::string host = u.Hostname();
  const std::string port = u.Port().empty() ? xnet::DefaultPort(u.scheme) : u.Port();
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) Check(xnet::ParseIPLiteral(std::string_view(host).substr(0, host.find('%'))).size() == 16);
  auto split = xnet::SplitHostPort(v6 ? "[" + host + "]:" + port : host + ":" + port);
  Check(split.ok() && split->first == host && split->second == port);
}

// CheckMasked: `shown` begins with `url` up to its password, the mask and an
// '@', and holds after that no byte that `tail` (the text from the '@' that
// ends the user info on, as the line writes it) and the mask do not hold.
void CheckMasked(std::string_view url, size_t colon, std::string_view shown, std::string_view tail) {
  const std::string kept = std::string(url.substr(0, colon + 1)) + std::string(config::kPasswordMask) + "@";
  Check(shown.starts_with(kept));
  for (char c : shown.substr(kept.size())) {
    Check(tail.find(c) != std::string_view::npos || config::kPasswordMask.find(c) != std::string_view::npos);
  }
}

// CheckDialURL: `url` as read, `shown` as the option's value shows it;
// `quoted`, when given, as a message quoting `url` shows it.
void CheckDialURL(std::string_view url, std::string_view shown, const std::string* quoted) {
  auto u = xnet::ParseDialURL(url);
  if (!u.ok()) return;
  if (!u->host.empty()) CheckDialAddress(*u);
  if (!u->user || !u->user->password) return;
  // The user info: from the authority's start to its last '@'; the user
  // name holds no ':'.
  const size_t authority = url.find("//") + 2;
  const size_t end = url.find_first_of("/?#", authority);
  const size_t at = url.rfind('@', end == std::string_view::npos ? std::string_view::npos : end - 1);
  const size_t colon = url.find(':', authority);
  Check(at != std::string_view::npos && at >= authority && colon < at);
  const std::string_view tail = url.substr(at);
  CheckMasked(url, colon, shown, tail);
  if (quoted) {
    Check(quoted->starts_with("\""));
    CheckMasked(url, colon, std::string_view(*quoted).substr(1), runtime::Quote(std::string(tail)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = xnet::ParseURL(text);
  if (u.ok()) {
    (void)u->String();
    (void)u->Hostname();
    (void)u->Port();
  }
  const std::string shown = config::RedactURLOption(text);
  // A message may quote a URL with a scheme as it stands; a value without
  // one is masked before it is quoted.
  const std::string quoted = config::RedactURLPasswords(runtime::Quote(std::string(text)));
  CheckDialURL(text, shown, config::HasURLScheme(text) ? &quoted : nullptr);
  // Read with an implied scheme, a value has a user info only where the
  // masking reads it so too.
  CheckDialURL("http://" + std::string(text), "http://" + shown, nullptr);
  return 0;
}
