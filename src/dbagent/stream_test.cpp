#include "dbagent/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "support/fixtures.h"

namespace qb::dbagent {
namespace {

using api_client::QuerySample;
using common::MetricAgentData;

std::string Hex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Examples are the byte examples of docs/metrics-agent-stream.md, read from
// the document itself so that it cannot drift from the code: each indented
// block of hex is one example.
std::vector<std::string> Examples() {
  std::ifstream doc(qb::test::SourceDir() / "docs/metrics-agent-stream.md");
  std::vector<std::string> out;
  std::string line, block;
  bool in_block = false;
  while (std::getline(doc, line)) {
    const bool hex = line.rfind("    ", 0) == 0 && line.find_first_not_of(" 0123456789ABCDEF") == std::string::npos;
    if (hex) block += line + " ";
    if (in_block && !hex) out.push_back(Hex(block)), block.clear();
    in_block = hex;
  }
  if (in_block) out.push_back(Hex(block));
  return out;
}

// The value message of a sample, without the descriptions before it.
std::string ValueBytes(const QuerySample& s) {
  SampleEncoder first;
  std::string described;
  first.Encode(QuerySample{}, described);
  std::string out;
  first.Encode(s, out);
  return out;
}

std::string Descriptions() {
  SampleEncoder enc;
  std::string out;
  enc.Encode(QuerySample{}, out);
  return out.substr(0, out.size() - 3);  // less the all-zero value 92 03 80
}

msgpack::object_handle Unpack(const std::string& bytes, size_t& off) {
  return msgpack::unpack(bytes.data(), bytes.size(), off);
}

TEST(SampleEncoder, DocumentExamples) {
  const std::vector<std::string> ex = Examples();
  ASSERT_EQ(ex.size(), 5u);
  EXPECT_EQ(ex[0].size(), 59u);

  QuerySample s;
  s.Query = 1;
  s.Host = 42;
  s.Ts = 5;
  s.Latency = 0.25;
  s.Text = "select 1";
  EXPECT_EQ(ToHex(ValueBytes(s)), ToHex(ex[2]));
  EXPECT_EQ(ToHex(ValueBytes(QuerySample{})), ToHex(ex[3]));
  EXPECT_EQ(ToHex(Descriptions().substr(0, ex[4].size())), ToHex(ex[4]));
  EXPECT_NE(Descriptions().find(Hex("92 A4 6C 69 73 74 92 A3 72 65 66 01")), std::string::npos);

  ServerVarDecoder dec;
  dec.Feed(ex[0].data(), ex[0].size());
  dec.Feed(ex[1].data(), ex[1].size());
  auto d = dec.Next();
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->Type, 1);
  EXPECT_EQ((*d)->Name, "a");
  EXPECT_EQ((*d)->Value, "b");
  EXPECT_EQ(dec.Finish(), runtime::Error::Eof());
}

TEST(SampleEncoder, DescribesOncePerEncoder) {
  SampleEncoder enc;
  std::string a, b;
  enc.Encode(QuerySample{}, a);
  enc.Encode(QuerySample{}, b);
  EXPECT_EQ(ToHex(b), "92 03 80");
  ASSERT_GT(a.size(), b.size());
  SampleEncoder fresh;
  std::string c;
  fresh.Encode(QuerySample{}, c);
  EXPECT_EQ(c, a);

  // Three descriptions, ids 1 to 3, then the value.
  size_t off = 0;
  for (uint64_t id = 1; id <= 3; ++id) {
    msgpack::object_handle oh = Unpack(a, off);
    ASSERT_EQ(oh.get().type, msgpack::type::ARRAY);
    ASSERT_EQ(oh.get().via.array.size, 4u);
    EXPECT_EQ(oh.get().via.array.ptr[0].as<uint64_t>(), 0u);
    EXPECT_EQ(oh.get().via.array.ptr[1].as<uint64_t>(), id);
  }
  EXPECT_EQ(a.size() - off, 3u);
}

// Every field of a sample survives a trip through an independent msgpack
// reading, with the float always as float 64.
TEST(SampleEncoder, EveryField) {
  QuerySample s;
  s.Query = 0xFFFFFFFFFFFFFFFF;
  s.Database = std::string("ks\xff\xfe", 4);  // not UTF-8: written as it is
  s.User = "u";
  s.Origin = "10.0.0.1:9042";
  s.ApplicationName = "app";
  s.Host = 7;
  s.Ts = 0xFFFFFFFF;
  s.Latency = 1.0;
  s.Text = std::string("sel\0\xc3", 5);
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 3;
  s.FailedRules = {{"r1", "m1"}, {"", ""}};
  s.ExplainError = api_client::ExplainError{-5, "X", "msg"};
  s.ConnectionId = "c";
  s.Internal = {{"b", std::string("\x00\x01", 2)}, {"a", "z"}};
  s.TextEmptyReason = "why";
  const std::string bytes = ValueBytes(s);
  size_t off = 0;
  msgpack::object_handle oh = Unpack(bytes, off);
  EXPECT_EQ(off, bytes.size());
  const msgpack::object& fields = oh.get().via.array.ptr[1];
  ASSERT_EQ(fields.type, msgpack::type::MAP);
  std::vector<uint64_t> numbers;
  for (uint32_t i = 0; i < fields.via.map.size; ++i) numbers.push_back(fields.via.map.ptr[i].key.as<uint64_t>());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18}));
  auto field = [&](int i) -> const msgpack::object& { return fields.via.map.ptr[i].val; };
  EXPECT_EQ(field(0).as<uint64_t>(), s.Query);
  EXPECT_EQ(field(1).as<std::string>(), s.Database);
  EXPECT_EQ(field(6).as<uint64_t>(), s.Ts);
  EXPECT_EQ(field(7).type, msgpack::type::FLOAT64);
  EXPECT_EQ(field(7).as<double>(), 1.0);
  EXPECT_EQ(field(8).type, msgpack::type::BIN);
  EXPECT_EQ(std::string(field(8).via.bin.ptr, field(8).via.bin.size), s.Text);
  EXPECT_EQ(field(9).type, msgpack::type::BOOLEAN);
  // FailedRules: the second, all-zero rule is written as an empty map.
  ASSERT_EQ(field(12).via.array.size, 2u);
  EXPECT_EQ(field(12).via.array.ptr[0].via.map.size, 2u);
  EXPECT_EQ(field(12).via.array.ptr[1].via.map.size, 0u);
  EXPECT_EQ(field(13).via.map.ptr[0].val.as<int64_t>(), -5);
  const msgpack::object& internal = field(15);
  ASSERT_EQ(internal.via.map.size, 2u);
  EXPECT_EQ(internal.via.map.ptr[0].key.as<std::string>(), "a");
  EXPECT_EQ(internal.via.map.ptr[1].val.type, msgpack::type::BIN);

  // The float is written as float 64 whatever its value; -0 is zero.
  for (double v : {std::nan(""), 1.0, -2.5, std::numeric_limits<double>::infinity()}) {
    QuerySample f;
    f.Latency = v;
    const std::string b = ValueBytes(f);
    ASSERT_EQ(b.size(), 13u) << v;
    EXPECT_EQ(static_cast<unsigned char>(b[4]), 0xCB);
  }
  QuerySample negzero;
  negzero.Latency = -0.0;
  EXPECT_EQ(ToHex(ValueBytes(negzero)), "92 03 80");
}

const char* kDescribe =
    "94 00 01 AF 4D 65 74 72 69 63 41 67 65 6E 74 44 61 74 61 93 92 A4 54 79 70 65 A5 75 69 "
    "6E 74 38 92 A4 4E 61 6D 65 A6 73 74 72 69 6E 67 92 A5 56 61 6C 75 65 A6 73 74 72 69 6E 67";

TEST(ServerVarDecoder, MatchesByFieldName) {
  // Fields in another order, an extra one of a composite type, any id.
  msgpack::sbuffer b;
  msgpack::packer<msgpack::sbuffer> pk(b);
  pk.pack_array(4), pk.pack(0), pk.pack(9), pk.pack("MetricAgentData");
  pk.pack_array(4);
  pk.pack_array(2), pk.pack("Value"), pk.pack("string");
  pk.pack_array(2), pk.pack("Extra"), pk.pack_array(3), pk.pack("map"), pk.pack("string"), pk.pack_array(2),
      pk.pack("list"), pk.pack("float64");
  pk.pack_array(2), pk.pack("Type"), pk.pack("uint64");
  pk.pack_array(2), pk.pack("Name"), pk.pack("bytes");
  // {Value "v", Extra {"k": [1, 2.5]}, Type 200 as uint16, Name as bin}
  pk.pack_array(2), pk.pack(9), pk.pack_map(4);
  pk.pack(1), pk.pack("v");
  pk.pack(2), pk.pack_map(1), pk.pack("k"), pk.pack_array(2), pk.pack(1), pk.pack(2.5);
  pk.pack(3), pk.pack_uint16(200);
  pk.pack(4), pk.pack_bin(1), pk.pack_bin_body("n", 1);
  // Missing fields stay zero.
  pk.pack_array(2), pk.pack(9), pk.pack_map(0);
  ServerVarDecoder dec;
  dec.Feed(b.data(), b.size());
  auto d = dec.Next();
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->Type, 200);
  EXPECT_EQ((*d)->Name, "n");
  EXPECT_EQ((*d)->Value, "v");
  d = dec.Next();
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->Type, 0);
  EXPECT_EQ((*d)->Name, "");
  d = dec.Next();
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
}

TEST(ServerVarDecoder, ByteAtATime) {
  const std::string bytes = Hex(kDescribe) + Hex("92 01 83 01 01 02 A1 61 03 A1 62") + Hex("92 01 80");
  ServerVarDecoder dec;
  std::vector<MetricAgentData> got;
  for (char c : bytes) {
    dec.Feed(&c, 1);
    auto d = dec.Next();
    ASSERT_TRUE(d.ok()) << d.error().message();
    if (d->has_value()) got.push_back(**d);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[1].Type, 0);
  EXPECT_TRUE(dec.Finish().IsEof());
}

// Hostile or malformed input: each case is an Error, never a throw, a hang
// or a large allocation.
TEST(ServerVarDecoder, Refuses) {
  const std::string describe = Hex(kDescribe);
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += '\x91';
  deep += '\x01';
  struct Case {
    const char* name;
    std::string bytes;
    bool finish;  // the error comes only once the stream ends
  };
  const Case cases[] = {
      {"never-used byte", Hex("C1"), false},
      {"not an array", Hex("A1 61"), false},
      {"three elements", Hex("93 00 01 02"), false},
      {"value of id 9 never described", describe + Hex("92 09 80"), false},
      {"id described twice", describe + describe, false},
      {"id 0 described", Hex("94 00 00 A1 58 90"), false},
      {"unknown scalar", Hex("94 00 01 A1 58 91 92 A1 61 A4 75 69 6E 74"), false},
      {"undescribed record in a type", Hex("94 00 01 A1 58 91 92 A1 61 05"), false},
      {"unknown composite", Hex("94 00 01 A1 58 91 92 A1 61 92 A3 73 65 74 A3 61 6E 79"), false},
      {"field number outside", describe + Hex("92 01 81 04 01"), false},
      {"field number 0", describe + Hex("92 01 81 00 01"), false},
      {"Type 256", describe + Hex("92 01 81 01 CD 01 00"), false},
      {"Type negative", describe + Hex("92 01 81 01 FF"), false},
      {"Type as a string", describe + Hex("92 01 81 01 A1 31"), false},
      {"Name as an integer", describe + Hex("92 01 81 02 01"), false},
      {"Type described as string",
       Hex("94 00 01 AF 4D 65 74 72 69 63 41 67 65 6E 74 44 61 74 61 91 92 A4 54 79 70 65 A6 73 74 72 69 6E 67") +
           Hex("92 01 81 01 A1 31"),
       false},
      {"value of another type", Hex("94 00 01 A1 58 90") + Hex("92 01 80"), false},
      {"array of 2^32-1 entries", Hex("DD FF FF FF FF"), false},
      {"map of 2^32-1 entries", Hex("DF FF FF FF FF"), false},
      {"str32 of 2 GiB", Hex("92 01 DB 80 00 00 00"), true},  // held to the message limit
      {"bin32 of 2 GiB", Hex("92 01 C6 80 00 00 00"), true},
      {"fixext", describe + Hex("92 01 81 03 D4 01 00"), false},
      {"ext8 of length 0", Hex("92 01 C7 00 05"), false},
      {"nesting of depth 100", deep, false},
      {"cut short", describe + Hex("92 01 83 01"), true},
      {"cut inside a description", describe.substr(0, 30), true},
  };
  for (const Case& c : cases) {
    ServerVarDecoder dec;
    dec.Feed(c.bytes.data(), c.bytes.size());
    auto d = dec.Next();
    if (c.finish) {
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_FALSE(d->has_value()) << c.name;
      runtime::Error e = dec.Finish();
      EXPECT_FALSE(e.IsEof()) << c.name;
      EXPECT_EQ(e.message().rfind("record stream: ", 0), 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message().rfind("record stream: ", 0), 0u) << c.name << ": " << d.error().message();
    // The decoder stays spent.
    EXPECT_FALSE(dec.Next().ok()) << c.name;
  }
}

TEST(ServerVarDecoder, MessageLimit) {
  // A str of just over 1 MiB, fed in pieces, fails before the whole of it
  // has arrived.
  std::string head = Hex(kDescribe) + Hex("92 01 81 02 DB 00 10 00 01");
  ServerVarDecoder dec;
  dec.Feed(head.data(), head.size());
  std::string chunk(64 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) {
    dec.Feed(chunk.data(), chunk.size());
    auto d = dec.Next();
    failed = !d.ok();
  }
  EXPECT_TRUE(failed);

  // Many small messages never add up to the limit.
  ServerVarDecoder many;
  std::string d = Hex(kDescribe);
  many.Feed(d.data(), d.size());
  const std::string value = Hex("92 01 81 02 A1 61");
  for (int i = 0; i < 300000; ++i) {
    many.Feed(value.data(), value.size());
    auto r = many.Next();
    ASSERT_TRUE(r.ok() && r->has_value()) << i;
  }
}

}  // namespace
}  // namespace qb::dbagent
