// libFuzzer target: any text through the address, host-and-port, bind-text
// and CIDR parsers. A canonical text must read back as the same address.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/text.h"
#include "xnet/addr.h"
#include "xnet/ipnet.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::xnet;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  std::string_view text(reinterpret_cast<const char*>(data), size);

  IP ip = ParseIPLiteral(text);
  Check(ip.empty() || ip.size() == 4 || ip.size() == 16);
  if (!ip.empty()) {
    std::string canon = IPString(ip);
    Check(SameIP(ParseIPLiteral(canon), ip));  // a mapped address prints dotted
    (void)To4(ip);
    (void)IsUnspecified(ip);
    (void)IsLoopback(ip);
  }
  IP got = GetIP(text);
  if (!got.empty()) Check(SameIP(GetIP(GetIPStr(text)), got));
  (void)GetBindStr(text);
  HostPort hp = SplitHostAndPort(text);
  (void)hp;
  (void)qb::runtime::SplitAll(text, ",");

  if (auto net = ParseCIDR(text)) {
    Check(net->bits >= 0 && static_cast<size_t>(net->bits) <= net->ip.size() * 8);
    Check(net->Contains(net->ip));
    (void)net->Contains(ip);
  }
  return 0;
}
