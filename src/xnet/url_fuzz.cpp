// libFuzzer target: any text through the URL parser; a parsed URL prints
// and its parts are taken apart again without fault, and the stricter parse
// of URLs to connect to accepts only what the parser reads the same way.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xnet/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = qb::xnet::ParseURL(text);
  auto dial = qb::xnet::ParseDialURL(text);
  if (dial.ok() && (!u.ok() || dial->String() != u->String())) __builtin_trap();
  if (!u.ok()) return 0;
  (void)u->String();
  (void)u->Hostname();
  (void)u->Port();
  return 0;
}
