// libFuzzer target: any bytes from the metrics agent through the record
// reader, fed in pieces whose sizes the first input byte chooses, then the
// end of the stream.

#include <cstddef>
#include <cstdint>

#include "dbagent/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  qb::dbagent::ServerVarDecoder dec;
  for (size_t off = 1; off < size; off += piece) {
    const size_t n = off + piece <= size ? piece : size - off;
    dec.Feed(data + off, n);
    for (;;) {
      auto r = dec.Next();
      if (!r.ok()) return 0;
      if (!r->has_value()) break;
    }
  }
  (void)dec.Finish();
  return 0;
}
