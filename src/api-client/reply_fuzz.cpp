// libFuzzer target: any reply body through the client's JSON decoding into
// the option-value map that configuration replies fill.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "api-client/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::api_client;  // NOLINT(google-build-using-namespace): a fuzz target of this namespace alone
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> values;
  DecodeTarget target = TextMapTarget(&values);
  (void)DecodeReply(body, static_cast<int64_t>(size), target);
  (void)DecodeReply(body, -1, target);
  return 0;
}
