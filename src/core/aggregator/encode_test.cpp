#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/client.h"
#include "core/aggregator/wire_testing.h"
#include "runtime/fault.h"

namespace qb::core::aggregator {
namespace {

using telemetry::Observation;

std::string Line(uint64_t host, const std::string& name, double value, char type) {
  std::string out;
  encodeObservation(host, name, value, static_cast<uint8_t>(type), out);
  return out;
}

TEST(EncodeObservation, Lines) {
  struct Case {
    uint64_t host;
    const char* name;
    double value;
    char type;
    std::string want;
  };
  const Case cases[] = {
      {7, "a.b", 2.5, 'g', "7 a.b 2.5 g"},
      {0, "a.b", 2.5, 'g', "a.b 2.5 g"},
      {7, "a.b", 1500, 't', "7 a.b 1.5us t"},
      {7, "a.b", 1e21, 'd', "7 a.b 1" + std::string(21, '0') + " d"},
      {18446744073709551615ull, "x", 5, 'c', "18446744073709551615 x 5 c"},
      {1, "x", -0.25, 'g', "1 x -0.25 g"},
      {1, "x", 1e-7, 'c', "1 x 0.0000001 c"},
      {1, "x", std::numeric_limits<double>::quiet_NaN(), 'g', "1 x NaN g"},
      {1, "x", -std::numeric_limits<double>::infinity(), 'g', "1 x -Inf g"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.host, c.name, c.value, c.type), c.want);
}

TEST(EncodeObservation, AppendsToTheBuffer) {
  std::string buf = "head\n";
  encodeObservation(3, "n", 1, 'c', buf);
  EXPECT_EQ(buf, "head\n3 n 1 c");
}

TEST(EncodeObservation, UnknownTypeIsAFault) {
  try {
    Line(7, "a.b", 1, 'x');
    FAIL() << "no fault";
  } catch (const runtime::Fault& f) {
    EXPECT_EQ(f.message(), "unimplemented typex");
  }
}

// Decoded back by the independent decoder, text lines keep every value.
TEST(EncodeObservation, RoundTripsThroughTheDecoder) {
  const double values[] = {0, 1, 0.1, 1.0 / 3, 123456789.125, 1e300, 1e-300, 18446744073709551616.0, -7};
  for (double v : values) {
    for (char type : {'c', 'g', 't'}) {
      auto pts = testing::DecodeText(Line(9, "a.b", v, type));
      ASSERT_TRUE(pts.has_value()) << v;
      ASSERT_EQ(pts->size(), 1u);
      const testing::Point& p = (*pts)[0];
      EXPECT_EQ(p.host, 9u);
      EXPECT_EQ(p.name, "a.b");
      EXPECT_EQ(p.type, type);
      // A timer is divided by 1000 on the wire, so it reads back within one ulp.
      if (type == 't') {
        EXPECT_DOUBLE_EQ(p.value, v);
      } else {
        EXPECT_EQ(p.value, v);
      }
    }
  }
}

std::vector<Observation> Named(const std::vector<size_t>& name_lengths, uint64_t host = 1, uint32_t ts = 5) {
  std::vector<Observation> out;
  for (size_t i = 0; i < name_lengths.size(); ++i) {
    Observation o;
    o.Host = host;
    o.Timestamp = ts;
    o.Name = std::string(name_lengths[i], static_cast<char>('a' + i % 26));
    o.Value = static_cast<double>(i) + 0.5;
    o.Type = 'c';
    out.push_back(std::move(o));
  }
  return out;
}

std::string Bytes(const std::array<uint8_t, kMaxDatagram>& buf, size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

TEST(EncodeBinbuf, DocumentedExampleByteForByte) {
  std::vector<Observation> obs = {{1, "a.b", 2.5, 'g', 5, 0}};
  std::array<uint8_t, kMaxDatagram> buf{};
  Packed p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.count, 1u);
  ASSERT_EQ(p.length, 29u);
  const uint8_t want[] = {0x00, 0x1D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                          0x05, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x03, 0x61, 0x2E, 0x62};
  EXPECT_EQ(Bytes(buf, p.length), std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(EncodeBinbuf, HeaderFields) {
  std::vector<Observation> obs = Named({3, 4, 5}, 0x0102030405060708ull, 0xA0B0C0D0u);
  std::array<uint8_t, kMaxDatagram> buf{};
  Packed p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.count, 3u);
  const std::string d = Bytes(buf, p.length);
  EXPECT_EQ(testing::GetBE(d, 0, 2), 16u + 13 + 14 + 15);
  EXPECT_EQ(testing::GetBE(d, 2, 2), 3u);
  EXPECT_EQ(testing::GetBE(d, 4, 8), 0x0102030405060708ull);
  EXPECT_EQ(testing::GetBE(d, 12, 4), 0xA0B0C0D0u);
  auto pts = testing::DecodeBinbuf(d);
  ASSERT_TRUE(pts.has_value());
  ASSERT_EQ(pts->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*pts)[i].name, obs[i].Name);
    EXPECT_EQ((*pts)[i].value, obs[i].Value);
    EXPECT_EQ((*pts)[i].type, 'c');
  }
}

// How many points a packet takes, by name length: the capacity rule, the
// 255-byte length byte, and a first point that does not fit.
TEST(EncodeBinbuf, Capacity) {
  struct Case {
    std::vector<size_t> names;
    size_t count;
    size_t length;
  };
  const Case cases[] = {
      {std::vector<size_t>(10, 40), 9, 466},  // a tenth would make 516
      {std::vector<size_t>(60, 0), 49, 506},  // the most points a packet holds
      {{255}, 1, 281},                        // the longest name the length byte holds
      {{256}, 0, 0},                          // left for the sender to leave out
      {{483}, 0, 0},
      {{482}, 0, 0},                // would fill 508 bytes, but its length byte cannot say 482
      {{40, 40, 256, 40}, 2, 116},  // packing stops before the long name
      {{200, 200, 100}, 2, 436},    // 546 would not fit
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<Observation> obs = Named(c.names);
    std::array<uint8_t, kMaxDatagram> buf;
    buf.fill(0xEE);
    Packed p = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(p.count, c.count) << c.names.size();
    EXPECT_EQ(p.length, c.length) << c.names.size();
    if (p.count == 0) {
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; })) << "buffer changed";
      continue;
    }
    auto pts = testing::DecodeBinbuf(Bytes(buf, p.length));
    ASSERT_TRUE(pts.has_value());
    EXPECT_EQ(pts->size(), c.count);
  }
}

// A packet starts at the buffer's start whatever it held before, and a
// smaller buffer holds fewer points.
TEST(EncodeBinbuf, OverwritesAndHonoursTheCapacity) {
  std::vector<Observation> obs = Named({40, 40, 40});
  std::array<uint8_t, kMaxDatagram> buf;
  buf.fill(0xFF);
  Packed p = encodeObservationsBinbuf(std::span(obs).subspan(1), std::span(buf).first(120));
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.length, 116u);
  EXPECT_TRUE(testing::DecodeBinbuf(Bytes(buf, p.length)).has_value());
  p = encodeObservationsBinbuf(obs, std::span(buf).first(65));
  EXPECT_EQ(p.count, 0u);
}

}  // namespace
}  // namespace qb::core::aggregator
