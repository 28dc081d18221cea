#include <gtest/gtest.h>

#include "proto/ruruz/messages.h"
#include "proto/ruruz/testing.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone

Reply Parse(std::string_view body, uint8_t version = 4, uint32_t warnings = 0) {
  cassaFrame f;
  f.ts = At();
  f.body = Body(body);
  f.version = version;
  f.warnings = warnings;
  f.stream = 3;
  return procResult(f);
}

// Parsed keeps the reply alive while a test looks at its result.
struct Parsed {
  Reply reply;
  const dtResult* operator->() const { return std::get_if<dtResult>(&reply); }
  explicit operator bool() const { return std::holds_alternative<dtResult>(reply); }
};
Parsed AsResult(Reply r) { return Parsed{std::move(r)}; }

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TypeOption, SizesAndCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t size;
    fieldType code;
  };
  const Case cases[] = {
      {"int", U16(0x0009), 2, 0x0009},
      {"tinyint", U16(0x0014), 2, 0x0014},
      {"custom", U16(0x0000) + Str("org.X"), 9, 0x0000},
      {"list<int>", U16(0x0020) + U16(0x0009), 4, 0x0020},
      {"map<text, list<int>>", U16(0x0021) + U16(0x000D) + U16(0x0020) + U16(0x0009), 8, 0x0021},
      {"tuple<int, text>", U16(0x0031) + U16(2) + U16(0x0009) + U16(0x000D), 8, 0x0031},
      {"udt k.u {a int, b text}",
       U16(0x0030) + Str("k") + Str("u") + U16(2) + Str("a") + U16(0x0009) + Str("b") + U16(0x000D), 20, 0x0030},
      {"63 nested lists", Repeat(U16(0x0020), 63) + U16(0x0009), 128, 0x0020},
  };
  for (const Case& c : cases) {
    auto r = readRowValueTypeOption(c.bytes + "trailing");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->size, c.size) << c.name;
    EXPECT_EQ(r->code, c.code) << c.name;
  }
}

TEST(TypeOption, Failures) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  };
  const Case cases[] = {
      {"0x000A", U16(0x000A), "unsupported colType a"},
      {"0x0015", U16(0x0015), "unsupported colType 15"},
      {"64 nested lists", Repeat(U16(0x0020), 64) + U16(0x0009), "unsupported colType 9"},
      {"deep nesting", Repeat(U16(0x0020), 2000000), "unsupported colType 20"},
      {"cut list", U16(0x0020), "EOF"},
      {"cut custom", U16(0x0000) + U16(5) + "ab", "EOF"},
      {"list of 0x000A", U16(0x0022) + U16(0x000A), "unsupported colType a"},
      {"cut udt", U16(0x0030) + Str("k") + Str("u") + U16(1) + Str("a"), "EOF"},
      {"nothing", "", "EOF"},
  };
  for (const Case& c : cases) {
    auto r = readRowValueTypeOption(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(ProcResult, KindsOutsideOneToFiveHaveNoValue) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Parse(I32(0))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Parse(I32(6))));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Parse(U16(0))));
  Parsed r = AsResult(Parse(VoidBody(), 4, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, resultType::kVoid);
  EXPECT_EQ(r->ts, At());
  EXPECT_EQ(r->warnings, 2u);
  EXPECT_EQ(AsResult(Parse(I32(5) + "anything"))->kind, resultType::kSchemaChange);
}

TEST(ProcResult, Rows) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    uint64_t rows;
    const char* db;
  };
  const std::string perColumn =
      I32(0) + I32(2) + Str("k1") + Str("t") + Str("a") + U16(0x0009) + Str("k1") + Str("t") + Str("b") + U16(0x000D);
  const Case cases[] = {
      {"no metadata", I32(2) + I32(0x04) + I32(3) + I32(7), true, 7, ""},
      {"global spec", RowsGlobal("ks1", 3), true, 3, "ks1"},
      {"per-column spec", I32(2) + perColumn + I32(2), true, 2, ""},
      {"zero columns", I32(2) + I32(0x04) + I32(0) + I32(7), false, 0, ""},
      {"paging state", I32(2) + I32(0x06) + I32(1) + LongStr(std::string(12, 'p')) + I32(9), true, 9, ""},
      {"null paging state", I32(2) + I32(0x06) + I32(1) + I32(-1) + I32(9), true, 9, ""},
      {"cut paging state", I32(2) + I32(0x06) + I32(1) + I32(12) + "pp", false, 0, ""},
      {"flags 8", I32(2) + I32(0x08) + I32(1) + I32(9), false, 0, ""},
      {"negative rows", I32(2) + I32(0x04) + I32(1) + I32(-1), false, 0, ""},
      {"missing rows", I32(2) + I32(0x04) + I32(1), false, 0, ""},
      {"udt column",
       I32(2) + I32(0x01) + I32(1) + Str("k") + Str("t") + Str("c") + U16(0x0030) + Str("k") + Str("u") + U16(2) +
           Str("a") + U16(0x0009) + Str("b") + U16(0x000D) + I32(4),
       true, 4, "k"},
      {"0x000A column", I32(2) + I32(0x01) + I32(1) + Str("k") + Str("t") + Str("c") + U16(0x000A) + I32(4), false, 0,
       ""},
      {"cut column name", I32(2) + I32(0x01) + I32(1) + Str("k") + Str("t") + U16(9), false, 0, ""},
  };
  for (const Case& c : cases) {
    Parsed r = AsResult(Parse(c.body));
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->kind, resultType::kRows) << c.name;
    EXPECT_EQ(r->rowCount, c.rows) << c.name;
    EXPECT_EQ(r->db, c.db) << c.name;
  }
}

TEST(ProcResult, SetKeyspace) {
  EXPECT_EQ(AsResult(Parse(SetKeyspaceBody("ks")))->db, "ks");
  EXPECT_FALSE(AsResult(Parse(SetKeyspaceBody("ks") + "x")));
  EXPECT_FALSE(AsResult(Parse(I32(3) + U16(5) + "ks")));
  for (size_t n : {65534u, 65535u}) {
    std::string ks(n, 'k');
    Parsed r = AsResult(Parse(SetKeyspaceBody(ks)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->db.size(), n);
  }
}

TEST(ProcResult, Prepared) {
  Parsed v4 = AsResult(Parse(PreparedBody("id1", {0x0009, 0x000D}, 4, "ks1"), 4));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->prepareID, "id1");
  EXPECT_EQ(v4->fields, (std::vector<fieldType>{0x0009, 0x000D}));
  EXPECT_EQ(v4->db, "ks1");

  // Version 4 skips pk_count indexes; version 3 reads none.
  std::string pk = I32(4) + Str("id2") + I32(0) + I32(1) + I32(2) + U16(0) + U16(1) + Str("k") + Str("t") + Str("a") +
                   U16(0x0009) + I32(4) + I32(0);
  EXPECT_EQ(AsResult(Parse(pk, 4))->fields, (std::vector<fieldType>{0x0009}));
  EXPECT_FALSE(AsResult(Parse(pk, 3)));
  Parsed v3 = AsResult(Parse(PreparedBody("id3", {0x0002}, 3), 3));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->fields, (std::vector<fieldType>{0x0002}));

  // No bound variables is fine; an empty id is not.
  Parsed none = AsResult(Parse(PreparedBody("id4", {}, 4), 4));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->fields.empty());
  EXPECT_FALSE(AsResult(Parse(PreparedBody("", {0x0009}, 4), 4)));
  EXPECT_FALSE(AsResult(Parse(I32(4) + U16(3) + "i", 4)));

  // A UDT bind variable keeps its own code.
  std::string udt = I32(4) + Str("id5") + I32(0) + I32(1) + I32(0) + Str("k") + Str("t") + Str("u") + U16(0x0030) +
                    Str("k") + Str("u") + U16(1) + Str("a") + U16(0x0009) + I32(4) + I32(0);
  EXPECT_EQ(AsResult(Parse(udt, 4))->fields, (std::vector<fieldType>{0x0030}));
}

TEST(ProcError, CodeAndMessage) {
  cassaFrame f;
  f.ts = At();
  f.body = Body(ErrorBody(0x2200, "bad"));
  Reply reply = procError(f);
  const dtError* e = std::get_if<dtError>(&reply);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2200u);
  EXPECT_EQ(e->ts, At());
  EXPECT_EQ(ErrorCodeText(e->code), "2200");
  EXPECT_EQ(ErrorCodeText(0x0A), "000A");
  EXPECT_EQ(ErrorCodeText(0), "0000");
  EXPECT_EQ(ErrorCodeText(0x12345), "12345");
  EXPECT_EQ(ErrorCodeText(0xFFFFFFFF), "FFFFFFFF");
  EXPECT_EQ(ErrorCodeText(UINT64_MAX), "FFFFFFFFFFFFFFFF");
  f.body = Body(ErrorBody(0x1200, "x") + "extra fields");
  EXPECT_TRUE(std::holds_alternative<dtError>(procError(f)));
  for (const std::string& bad : {I32(-1) + Str("x"), I32(0x2200) + U16(9) + "ab", U16(1), I32(0x2200)}) {
    f.body = Body(bad);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(procError(f)));
  }
}

TEST(CalcDuration, KeepsOneMicrosecondToOneHour) {
  using std::chrono::nanoseconds;
  struct Case {
    runtime::Duration d;
    runtime::Duration want;
  };
  const Case cases[] = {
      {nanoseconds(400), nanoseconds(1000)},
      {nanoseconds(1000), nanoseconds(1000)},
      {nanoseconds(1000000000), nanoseconds(1000000000)},
      {nanoseconds(1500000000), nanoseconds(1500000000)},
      {std::chrono::hours(1), std::chrono::hours(1)},
      {std::chrono::hours(1) + nanoseconds(1), nanoseconds(1000)},
      {nanoseconds(-5), nanoseconds(1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(calcDuration(At(), At(c.d)), c.want) << c.d.count();
  EXPECT_EQ(calcDuration(At(), WallTime{}), nanoseconds(1000));
  EXPECT_EQ(calcDuration(WallTime{}, At()), nanoseconds(1000));
}

}  // namespace
}  // namespace qb::proto::ruruz
