// libFuzzer target: any text through the URL parser; a parsed URL prints
// and its parts are taken apart again without fault.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xnet/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = qb::xnet::ParseURL(text);
  if (!u.ok()) return 0;
  (void)u->String();
  (void)u->Hostname();
  (void)u->Port();
  return 0;
}
