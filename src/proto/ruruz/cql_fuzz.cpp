// libFuzzer target: any sequence of deliveries to one connection handler.
// Each record is a control byte (bit 0: response; 0xfe/0xff: the sniffer's
// dropped-bytes signal for that direction), a 2-byte length and the bytes.

#include <cstdint>
#include <string_view>

#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NOLINTBEGIN(google-build-using-namespace): a fuzz target of this namespace alone
  using namespace qb::proto::ruruz;
  using namespace qb::proto::ruruz::testing;
  // NOLINTEND(google-build-using-namespace)
  static auto* q = new qb::proto::query::EventQueue(1 << 20);
  CassaConnectionState h(q);
  Stream req, rsp("10.0.0.1:9042");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int64_t t = 0;
  while (in.size() >= 3) {
    const uint8_t control = static_cast<uint8_t>(in[0]);
    const size_t want = static_cast<size_t>(static_cast<uint8_t>(in[1]) << 8 | static_cast<uint8_t>(in[2]));
    const size_t n = std::min(in.size() - 3, want);
    std::string_view bytes = in.substr(3, n);
    in.remove_prefix(3 + n);
    const bool response = (control & 1) != 0;
    Stream& st = response ? rsp : req;
    if (control >= 0xfe) {
      st = Stream();
      response ? h.OnResponse(At(), nullptr) : h.OnRequest(At(), nullptr);
      continue;
    }
    st.Add(bytes, At(std::chrono::microseconds(t += control)));
    auto r = st.Reader();
    auto answer = response ? h.OnResponse(At(), &r) : h.OnRequest(At(), &r);
    using qb::proto::tcp::sniffer::DecoderResponse;
    if (answer == DecoderResponse::kStopTracking) __builtin_trap();  // the decoder never gives a connection up
    if (answer == DecoderResponse::kConsumed) st = Stream();
    if (st.Packets() > 400) {
      st = Stream();
      response ? h.OnResponse(At(), nullptr) : h.OnRequest(At(), nullptr);
    }
  }
  h.OnResponse(At(), nullptr);
  while (q->TryRecv().ok()) {
  }
  return 0;
}
