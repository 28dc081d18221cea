// libFuzzer target: any parameter-store answer (the first byte picks the
// status) through the reply decoding, its parameters then set as options.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/parameter_store.h"
#include "config/test_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::config;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  if (size == 0) return 0;
  static const int kStatus[] = {200, 200, 200, 400, 403, 500, 503, 0};
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto page = DecodeParametersReply(kStatus[data[0] % 8], body);
  if (!page.ok()) return 0;
  std::map<std::string, std::string> values;
  for (const Parameter& p : page->Parameters) values.emplace(p.Name, p.Value);
  Config c;
  testing::Options o;
  testing::Register(c, o);
  c.SetMultipleWithSource("awsps", values);
  (void)c.CurrentConfig();
  return 0;
}
