#include "proto/ruruz/frame.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <snappy.h>

#include "proto/ruruz/notation.h"
#include "proto/ruruz/testing.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using tcp::sniffer::Offset;

struct Outcome {
  Result<FrameResult> r;
  Offset after;
};

Outcome Read(std::string_view bytes, bool isRequest, compressionType* compression = nullptr) {
  Stream s;
  s.Add(bytes, At());
  auto reader = s.Reader();
  compressionType local = compressionType::kUnknown;
  auto r = getFrame(reader, compression ? *compression : local, isRequest);
  return {std::move(r), reader.Position()};
}

std::string SnappyBody(std::string_view plain) {
  std::string out;
  snappy::Compress(plain.data(), plain.size(), &out);
  return out;
}

TEST(GetFrame, HeaderChecks) {
  struct Case {
    const char* name;
    std::string bytes;
    bool isRequest;
    const char* err;  // nullptr: a frame
  };
  const Case cases[] = {
      {"empty body", Request(1, kOpOptions, ""), true, nullptr},
      {"eight bytes", Request(1, kOpOptions, "").substr(0, 8), true, "EOF"},
      {"request with response bit", Frame(0x84, 0, 1, kOpQuery, ""), true, "corrupt frame"},
      {"response without response bit", Frame(0x04, 0, 1, kOpResult, ""), false, "corrupt frame"},
      {"request version 5", Frame(0x05, 0, 1, kOpQuery, ""), true, "corrupt frame"},
      {"response version 4", Frame(0x84, 0, 1, kOpResult, ""), false, nullptr},
      {"version 2 uses the same layout", Frame(0x02, 0, 1, kOpOptions, ""), true, nullptr},
      {"request stream 0x8000", Request(0x8000, kOpQuery, ""), true, "corrupt frame"},
      {"response stream 0xFFFF", Response(0xFFFF, kOpEvent, ""), false, nullptr},
      {"opcode 4", Request(1, 4, ""), true, "corrupt frame"},
      {"opcode 17", Request(1, 17, ""), true, "corrupt frame"},
      {"request RESULT", Request(1, kOpResult, ""), true, "corrupt frame"},
      {"response QUERY", Response(1, kOpQuery, ""), false, "corrupt frame"},
      {"length 4194305", U8(4) + U8(0) + U16(1) + U8(kOpQuery) + I32(4194305), true, "corrupt frame"},
      {"length 100, 60 bytes present", U8(4) + U8(0) + U16(1) + U8(kOpQuery) + I32(100) + std::string(60, 'x'), true,
       "EOF"},
      {"tracing id alone", Response(1, kOpResult, std::string(16, 't'), kFlagTracing), false, nullptr},
      {"tracing id alone, warnings flag too", Response(1, kOpResult, std::string(16, 't'), kFlagTracing | kFlagWarning),
       false, nullptr},
      {"tracing id cut", Response(1, kOpResult, std::string(10, 't'), kFlagTracing), false, "unexpected EOF"},
      {"warnings cut", Response(1, kOpResult, U16(2) + Str("a"), kFlagWarning), false, "unexpected EOF"},
      {"custom payload cut", Request(1, kOpQuery, U16(1) + Str("k"), kFlagCustomPayload), true, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Outcome o = Read(c.bytes, c.isRequest);
    if (c.err == nullptr) {
      EXPECT_TRUE(o.r.ok()) << c.name << ": " << o.r.error().message();
      continue;
    }
    ASSERT_FALSE(o.r.ok()) << c.name;
    EXPECT_EQ(o.r.error().message(), c.err) << c.name;
    // Every failure and need-more leaves the reader at the frame's start.
    EXPECT_EQ(o.after, (Offset{0, 0})) << c.name;
  }
}

TEST(GetFrame, FrameFields) {
  Outcome o = Read(Response(0xFFFF, kOpResult, VoidBody(), 0x00), false);
  ASSERT_TRUE(o.r.ok());
  EXPECT_EQ(o.r->frame.version, 4);
  EXPECT_EQ(o.r->frame.stream, 0xFFFF);
  EXPECT_EQ(o.r->frame.opcode.String(), "RESULT");
  EXPECT_EQ(o.r->frame.body, VoidBody());
  EXPECT_EQ(o.r->frame.ts, At());
  EXPECT_EQ((opcodeType{4}).String(), "unknown");
}

TEST(GetFrame, LargestBodyIsAccepted) {
  std::string body(kMaxBodyLength, 'b');
  Outcome o = Read(Request(3, kOpQuery, body), true);
  ASSERT_TRUE(o.r.ok()) << o.r.error().message();
  EXPECT_EQ(o.r->frame.body.size(), kMaxBodyLength);
}

TEST(GetFrame, RequestsIgnoreTracingAndWarningFlags) {
  std::string body = QueryBody("SELECT 1");
  Outcome o = Read(Request(1, kOpQuery, body, kFlagTracing | kFlagWarning), true);
  ASSERT_TRUE(o.r.ok());
  EXPECT_EQ(o.r->frame.body, body);
  EXPECT_EQ(o.r->frame.warnings, 0u);
}

TEST(GetFrame, TracingWarningsAndCustomPayloadPrecedeTheBody) {
  std::string payload = U16(2) + Str("a") + LongStr("xyz") + Str("b") + I32(-1);
  std::string body = std::string(16, 't') + U16(2) + Str("w") + Str("v") + payload + "12345";
  Outcome o = Read(Response(1, kOpResult, body, kFlagTracing | kFlagWarning | kFlagCustomPayload), false);
  ASSERT_TRUE(o.r.ok()) << o.r.error().message();
  EXPECT_EQ(o.r->frame.warnings, 2u);
  EXPECT_EQ(o.r->frame.body, "12345");

  Outcome req = Read(Request(1, kOpQuery, payload + QueryBody("SELECT 1"), kFlagCustomPayload), true);
  ASSERT_TRUE(req.r.ok());
  EXPECT_EQ(req.r->frame.body, QueryBody("SELECT 1"));
}

TEST(GetFrame, WaitsForAFrameSplitOverSegments) {
  std::string f = Request(7, kOpQuery, QueryBody(std::string(300, 'q')));
  Stream s;
  s.Add(f.substr(0, 5), At());
  s.Add(f.substr(5, 100), At(std::chrono::milliseconds(1)));
  {
    auto reader = s.Reader();
    compressionType c = compressionType::kUnknown;
    auto r = getFrame(reader, c, true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsEof());
    EXPECT_EQ(reader.Position(), (Offset{0, 0}));
  }
  s.Add(f.substr(105), At(std::chrono::milliseconds(2)));
  auto reader = s.Reader();
  compressionType c = compressionType::kUnknown;
  auto r = getFrame(reader, c, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->frame.ts, At());  // the time of the first byte's segment
  EXPECT_EQ(r->frame.stream, 7);
  EXPECT_EQ(reader.RemainingBytes(), 0u);
}

TEST(GetFrame, StopsAtAGap) {
  std::string f = Request(7, kOpQuery, QueryBody("SELECT 1"));
  Stream s;
  s.Add(f.substr(0, 12), At());
  s.Gap(3);
  s.Add(f.substr(12), At());
  auto reader = s.Reader();
  compressionType c = compressionType::kUnknown;
  auto r = getFrame(reader, c, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEof());
}

TEST(GetFrame, CompressionIsDetectedOnceForBothDirections) {
  std::string plain = QueryBody("SELECT * FROM ks.t WHERE k = 1");
  {
    compressionType c = compressionType::kUnknown;
    Outcome o = Read(Request(1, kOpQuery, SnappyBody(plain), kFlagCompressed), true, &c);
    ASSERT_TRUE(o.r.ok());
    EXPECT_EQ(o.r->frame.body, plain);
    EXPECT_EQ(c, compressionType::kSnappy);
    // Fixed: a later LZ4-only frame is refused, in either direction.
    Outcome later = Read(Response(1, kOpResult, Lz4Body(VoidBody()), kFlagCompressed), false, &c);
    ASSERT_FALSE(later.r.ok());
    EXPECT_EQ(later.r.error().message(), "corrupt frame");
  }
  {
    compressionType c = compressionType::kUnknown;
    Outcome o = Read(Response(1, kOpResult, Lz4Body(VoidBody()), kFlagCompressed), false, &c);
    ASSERT_TRUE(o.r.ok()) << o.r.error().message();
    EXPECT_EQ(o.r->frame.body, VoidBody());
    EXPECT_EQ(c, compressionType::kLz4);
    Outcome again = Read(Request(2, kOpQuery, Lz4Body(plain), kFlagCompressed), true, &c);
    ASSERT_TRUE(again.r.ok());
    EXPECT_EQ(again.r->frame.body, plain);
  }
  {
    // Four zero bytes: LZ4 of nothing, which fixes nothing.
    compressionType c = compressionType::kUnknown;
    Outcome o = Read(Request(1, kOpQuery, I32(0), kFlagCompressed), true, &c);
    ASSERT_TRUE(o.r.ok());
    EXPECT_TRUE(o.r->frame.body.empty());
    EXPECT_EQ(c, compressionType::kUnknown);
    // A compressed frame of length 0 is not decompressed.
    Outcome empty = Read(Request(1, kOpOptions, "", kFlagCompressed), true, &c);
    ASSERT_TRUE(empty.r.ok());
    EXPECT_EQ(c, compressionType::kUnknown);
  }
  {
    compressionType c = compressionType::kUnknown;
    Outcome o = Read(Request(1, kOpQuery, "\xff\xff\xff\xff garbage", kFlagCompressed), true, &c);
    ASSERT_FALSE(o.r.ok());
    EXPECT_EQ(c, compressionType::kUnknown);
  }
}

// One FrameResult read into again and again, as the handler does: nothing of
// a frame may show through in the next one.
TEST(GetFrame, AReusedFrameCarriesNothingOfTheLastOne) {
  const std::string warning = U16(1) + Str("w");
  const std::string frames[] = {
      Response(1, kOpResult, warning + "long body of the first", kFlagWarning),
      Response(2, kOpResult, ""),
      Response(3, kOpResult, Lz4Body("packed"), kFlagCompressed),
      Response(4, kOpResult, "ab"),
      Response(5, kOpResult, std::string(100 << 10, 'x')),
      Response(6, kOpResult, "c"),
  };
  Stream s;
  for (const auto& f : frames) s.Add(f, At());
  auto reader = s.Reader();
  compressionType c = compressionType::kUnknown;
  FrameResult fr;
  struct Want {
    uint16_t stream;
    std::string body;
    uint32_t warnings;
  };
  const Want want[] = {{1, "long body of the first", 1},    {2, "", 0}, {3, "packed", 0}, {4, "ab", 0},
                       {5, std::string(100 << 10, 'x'), 0}, {6, "c", 0}};
  for (const Want& w : want) {
    ASSERT_TRUE(getFrame(reader, c, false, fr).ok()) << w.stream;
    EXPECT_EQ(fr.frame.stream, w.stream);
    EXPECT_EQ(fr.frame.body, w.body) << w.stream;
    EXPECT_EQ(fr.frame.warnings, w.warnings) << w.stream;
    EXPECT_EQ(fr.frame.flags & kFlagCompressed, w.stream == 3 ? kFlagCompressed : 0);
    trimFrame(fr);
  }
  EXPECT_EQ(c, compressionType::kLz4);
  EXPECT_TRUE(getFrame(reader, c, false, fr).error().IsEof());
}

// A request read into the frame a long response left its room in: the
// request's pending state may keep its body, counted by its size, so the body
// holds room for its own bytes only, whatever came before or was dropped.
TEST(GetFrame, ARequestHoldsRoomForItsOwnBytesOnly) {
  const std::string query = QueryBody("SELECT " + std::string(200, 'v') + " FROM t");
  const std::string payload = U16(1) + Str("k") + LongStr(std::string(100 << 10, 'p'));
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"plain", Request(1, kOpQuery, query)},
      {"lz4", Request(1, kOpQuery, Lz4Body(query), kFlagCompressed)},
      {"custom payload", Request(1, kOpQuery, payload + query, kFlagCustomPayload)},
  };
  for (const Case& k : cases) {
    FrameResult fr;
    compressionType c = compressionType::kUnknown;
    Stream responses, requests;
    responses.Add(Response(9, kOpResult, std::string(100 << 10, 'r')), At());
    requests.Add(k.request, At());
    auto rsp = responses.Reader();
    ASSERT_TRUE(getFrame(rsp, c, false, fr).ok()) << k.name;
    ASSERT_GE(fr.frame.body.capacity(), size_t{100} << 10) << k.name;
    auto req = requests.Reader();
    ASSERT_TRUE(getFrame(req, c, true, fr).ok()) << k.name;
    EXPECT_EQ(fr.frame.body, query) << k.name;
    EXPECT_LT(fr.frame.body.capacity(), 2 * query.size()) << k.name;
  }
}

TEST(Decompress, RefusesBombsBeforeAllocating) {
  // LZ4 declaring 1 MiB for a 10-byte block.
  auto lz = decodeLz4(I32(1048576) + std::string(10, '\x1f'));
  ASSERT_FALSE(lz.ok());
  EXPECT_EQ(lz.error().message(), "corrupt frame");
  auto huge = decodeLz4(I32(268435457) + std::string(2 << 20, '\0'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "corrupt frame");
  EXPECT_TRUE(decodeLz4(I32(-1) + "x").error().IsEof());
  EXPECT_TRUE(decodeLz4("abc").error().IsEof());
  // Snappy's varint claiming 4 GiB in five bytes.
  EXPECT_EQ(decodeSnappy("\x80\x80\x80\x80\x10"
                         "abc"),
            "");

  std::string zeros(4194304, '\0');
  std::string lzBody = Lz4Body(zeros);
  EXPECT_LT(lzBody.size(), 20000u);
  auto back = decodeLz4(lzBody);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, zeros);
  std::string snBody = SnappyBody(zeros);
  EXPECT_LT(snBody.size(), 200000u);
  EXPECT_EQ(decodeSnappy(snBody), zeros);
  // A decoded size short of the declared one is a cut frame.
  std::string shortBlock = Lz4Body("abcdefgh");
  shortBlock.replace(0, 4, I32(9));
  EXPECT_FALSE(decodeLz4(shortBlock).ok());
}

// Decompression writes into the frame's room as it finds it, not filled
// first: the body holds exactly the decoded bytes, and a block that decodes
// short of its declared length is refused with nothing of the room's earlier
// bytes left to read.
TEST(Decompress, IntoReusedRoomTheBodyIsWhatWasDecoded) {
  const std::string plain = "abcdefgh";
  std::string shortLz4 = Lz4Body(plain);
  shortLz4.replace(0, 4, I32(9));
  std::string shortSnappy = SnappyBody(plain);
  ASSERT_EQ(shortSnappy[0], '\x08');
  shortSnappy[0] = '\x09';  // its length, one more than the block holds
  struct Case {
    const char* name;
    compressionType compression;
    std::string packed;
    bool refused;
  };
  const Case cases[] = {
      {"lz4", compressionType::kLz4, Lz4Body(plain), false},
      {"snappy", compressionType::kSnappy, SnappyBody(plain), false},
      {"lz4 short of its length", compressionType::kLz4, shortLz4, true},
      {"snappy short of its length", compressionType::kSnappy, shortSnappy, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Stream s;
    s.Add(Response(1, kOpResult, std::string(60 << 10, 'e')), At());
    s.Add(Response(2, kOpResult, k.packed, kFlagCompressed), At());
    auto reader = s.Reader();
    compressionType c = k.compression;
    FrameResult fr;
    ASSERT_TRUE(getFrame(reader, c, false, fr).ok());
    const char* room = fr.frame.body.data();
    Status got = getFrame(reader, c, false, fr);
    if (k.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "corrupt frame");
      EXPECT_TRUE(fr.frame.body.empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(fr.frame.body, plain);
    EXPECT_EQ(fr.frame.body.data(), room);
  }
}

// An EXECUTE's or a BATCH's pending state takes the body over and keeps
// views into it: a moved body, however short, keeps its bytes in place.
TEST(FrameBody, AMovedBodyKeepsItsBytesInPlace) {
  Body body(std::string_view("id"));
  const std::string_view view = body;
  const Body kept = std::move(body);
  EXPECT_EQ(kept.data(), view.data());
  EXPECT_EQ(view, "id");
}

// A QUERY's or PREPARE's statement becomes a string the digester writes
// over: it takes over the room the body was read or decompressed into, and
// any other body's text is a copy of the statement alone.
TEST(FrameBody, AStatementTakesItsBodysRoomOver) {
  const std::string statement = "SELECT v FROM ks.t WHERE k = '" + std::string(200, 'k') + "'";
  struct Case {
    const char* name;
    std::string request;
    bool takesRoom;
  };
  const Case cases[] = {
      {"query", Request(1, kOpQuery, QueryBody(statement)), true},
      {"lz4 query", Request(1, kOpQuery, Lz4Body(QueryBody(statement)), kFlagCompressed), true},
      {"prepare", Request(1, kOpPrepare, LongStr(statement)), true},
      {"execute", Request(1, kOpExecute, LongStr(statement)), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome o = Read(k.request, true);
    ASSERT_TRUE(o.r.ok()) << o.r.error().message();
    Body& body = o.r->frame.body;
    const char* room = body.data();
    Cursor c(body);
    auto text = c.LongString();
    ASSERT_TRUE(text.ok());
    const std::string taken = body.TakeText(*text);
    EXPECT_EQ(taken, statement);
    EXPECT_EQ(taken.data() == room, k.takesRoom);
  }
}

TEST(Notation, ValueKinds) {
  auto bad = readValue(I32(-3));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid payload");
  auto null = readValue(I32(-1));
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->kind, ValueKind::kNull);
  EXPECT_EQ(null->used, 4u);
  auto unset = readValue(I32(-2));
  EXPECT_EQ(unset->kind, ValueKind::kNotSet);
  EXPECT_EQ(unset->used, 4u);
  const std::string bytes = LongStr("abc") + "zz";
  auto v = readValue(bytes);
  EXPECT_EQ(v->kind, ValueKind::kValue);
  EXPECT_EQ(v->bytes, "abc");
  EXPECT_EQ(v->used, 7u);
  EXPECT_TRUE(readValue(I32(5) + "ab").error().IsEof());
}

TEST(Notation, ListsMapsAndLongStrings) {
  const std::string bytes = U16(2) + Str("a") + Str("bc") + "rest";
  auto list = readStringList(bytes);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->items, (std::vector<std::string_view>{"a", "bc"}));
  EXPECT_EQ(list->used, 9u);
  EXPECT_FALSE(readStringList(U16(2) + Str("a")).ok());
  auto map = readStringMap(U16(3) + Str("k") + Str("1") + Str("j") + Str("2") + Str("k") + Str("3"));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->items.at("k"), "3");
  EXPECT_EQ(map->items.size(), 2u);
  EXPECT_EQ(readStringMap(U16(0))->used, 2u);
  const std::string negBytes = I32(-1) + "abc";
  Cursor neg(negBytes);
  EXPECT_FALSE(neg.LongString().ok());
  EXPECT_EQ(neg.Used(), 0u);
  const std::string nullBody = I32(-7);
  Cursor nullBytes(nullBody);
  auto b = nullBytes.Bytes();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
  EXPECT_EQ(nullBytes.Used(), 4u);
  std::string big(65535, 's');
  const std::string bigBody = Str(big);
  Cursor whole(bigBody);
  EXPECT_EQ(whole.String()->size(), 65535u);
}

}  // namespace
}  // namespace qb::proto::ruruz
