#include <bit>
#include <cstring>

#include "core/aggregator/client.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::core::aggregator {

namespace {

void PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void encodeObservation(uint64_t host, std::string_view name, double value, uint8_t type, std::string& buffer) {
  if (type != 'c' && type != 'd' && type != 'g' && type != 't') {
    throw runtime::Fault("unimplemented type" + std::string(1, static_cast<char>(type)));
  }
  if (host != 0) {
    buffer += std::to_string(host);
    buffer += ' ';
  }
  buffer += name;
  buffer += ' ';
  if (type == 't') {
    buffer += runtime::PositionalFloatText(value / 1000);
    buffer += "us";
  } else {
    buffer += runtime::PositionalFloatText(value);
  }
  buffer += ' ';
  buffer += static_cast<char>(type);
}

Packed encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<uint8_t> buffer) {
  // Measure first, so that nothing is written unless a point fits.
  size_t count = 0;
  size_t length = kBinbufHeader;
  for (const telemetry::Observation& o : obs) {
    if (o.Name.size() > kBinbufMaxName) break;
    const size_t next = length + kBinbufPointHead + o.Name.size();
    if (next > buffer.size()) break;
    length = next;
    ++count;
  }
  if (count == 0) return {};

  uint8_t* p = buffer.data();
  PutBE(p, length, 2);
  PutBE(p + 2, count, 2);
  PutBE(p + 4, obs[0].Host, 8);
  PutBE(p + 12, obs[0].Timestamp, 4);
  p += kBinbufHeader;
  for (size_t i = 0; i < count; ++i) {
    const telemetry::Observation& o = obs[i];
    PutBE(p, std::bit_cast<uint64_t>(o.Value), 8);
    p[8] = o.Type;
    p[9] = static_cast<uint8_t>(o.Name.size());
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted field, no terminator
    std::memcpy(p + kBinbufPointHead, o.Name.data(), o.Name.size());
    p += kBinbufPointHead + o.Name.size();
  }
  return {count, length};
}

}  // namespace qb::core::aggregator
