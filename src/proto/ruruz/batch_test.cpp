#include <gtest/gtest.h>

#include "proto/ruruz/conn_testing.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using std::chrono::milliseconds;

// Statement pieces of a BATCH body.
std::string Text(std::string_view q, const std::string& values = U16(0)) { return U8(0) + LongStr(q) + values; }
std::string Prep(std::string_view id, const std::string& values = U16(0)) { return U8(1) + Str(id) + values; }
std::string Batch(uint8_t type, const std::vector<std::string>& stmts, const std::string& tail = U16(1) + U8(0)) {
  std::string b = U8(type) + U16(static_cast<uint16_t>(stmts.size()));
  for (const auto& s : stmts) b += s;
  return b + tail;
}

void PrepareKnown(Conn& c, std::string_view id, std::string_view text) {
  c.Req(Request(1, kOpPrepare, PrepareBody(text)));
  c.Rsp(Response(1, kOpResult, PreparedBody(id, {9})));
  c.Taken();
}

std::vector<query::QueryEventPtr> RunBatch(Conn& c, const std::string& body, const std::string& answer) {
  c.Req(Request(5, kOpBatch, body), At());
  c.Rsp(Response(5, answer[0] == 'E' ? kOpError : kOpResult, answer.substr(1)), At(milliseconds(4)));
  return c.Taken();
}

TEST(Batch, PreparedEventsComeFirst) {
  Conn c;
  c.handler.db = "ks";
  PrepareKnown(c, "bp1", "INSERT INTO t (a) VALUES (?)");
  auto evs = RunBatch(c,
                      Batch(0, {Text("INSERT INTO u (a) VALUES (1)"), Prep("bp1", U16(1) + I32(4) + I32(7)),
                                Text("INSERT INTO u (a) VALUES (2)")}),
                      "R" + VoidBody());
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Action(), "execute");
  EXPECT_EQ(evs[0]->Text(), "");
  EXPECT_EQ(evs[0]->Digest(), "");
  EXPECT_EQ(evs[1]->Action(), "query");
  EXPECT_EQ(evs[1]->Text(), "INSERT INTO u (a) VALUES (1)");
  EXPECT_EQ(evs[2]->Text(), "INSERT INTO u (a) VALUES (2)");
  EXPECT_EQ(evs[1]->QueryID(), evs[2]->QueryID());
  for (const auto& e : evs) {
    EXPECT_EQ(e->Duration(), milliseconds(4));
    EXPECT_EQ(e->Timestamp(), At());
    EXPECT_EQ(e->Database(), "ks");
  }
}

TEST(Batch, UnknownIdsAndEmptyTextsAreSilent) {
  Conn c;
  auto evs = RunBatch(c, Batch(1, {Prep("never-prepared"), Text(""), Text("UPDATE t SET a = 1")}), "R" + VoidBody());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Text(), "UPDATE t SET a = 1");
}

TEST(Batch, ErrorsReachEveryEventRowsDoNot) {
  Conn c;
  PrepareKnown(c, "bp2", "UPDATE t SET a = ? WHERE k = 1");
  auto failed = RunBatch(c, Batch(2, {Prep("bp2"), Text("UPDATE c SET n = n + 1")}), "E" + ErrorBody(0x1200));
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) EXPECT_EQ(e->Error(), "1200");
  auto rows = RunBatch(c, Batch(2, {Text("UPDATE c SET n = n + 1")}), "R" + RowsNoMetadata(5));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->AffectedRows(), 0u);
}

TEST(Batch, BodyRules) {
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  };
  const std::string one = Text("UPDATE t SET a = 1");
  const Case cases[] = {
      {"type 3", Batch(3, {one}), false},
      {"no statements", Batch(0, {}), false},
      {"65535 statements", U8(0) + U16(65535) + one, false},
      {"kind 2", Batch(0, {U8(2) + LongStr("x") + U16(0)}), false},
      {"empty prepared id", Batch(0, {Prep("")}), false},
      {"65535 values", Batch(0, {Text("x", U16(65535))}), false},
      {"no flags byte", Batch(0, {one}, U16(1)), false},
      {"consistency 11", Batch(0, {one}, U16(11) + U8(0)), false},
      {"serial consistency", Batch(0, {one}, U16(1) + U8(0x10) + U16(9)), true},
      {"serial consistency 11", Batch(0, {one}, U16(1) + U8(0x10) + U16(11)), false},
      {"timestamp", Batch(0, {one}, U16(1) + U8(0x20) + std::string(8, 't')), true},
      {"cut timestamp", Batch(0, {one}, U16(1) + U8(0x20) + std::string(7, 't')), false},
      {"value -3", Batch(0, {Text("x", U16(1) + I32(-3))}), false},
      {"values -1 and -2", Batch(0, {Text("x", U16(2) + I32(-1) + I32(-2))}), true},
      {"extra bytes", Batch(0, {one}, U16(1) + U8(0) + "abc"), true},
      {"value names", Batch(0, {Text("x", U16(1) + Str("a") + I32(1) + "v")}, U16(1) + U8(0x40)), true},
      {"names flag without names", Batch(0, {Text("x", U16(1) + I32(1) + "v")}, U16(1) + U8(0x40)), false},
      {"names without the flag", Batch(0, {Text("x", U16(1) + Str("a") + I32(1) + "v")}, U16(1) + U8(0x00)), false},
  };
  for (const Case& k : cases) {
    Conn c;
    c.Req(Request(5, kOpBatch, k.body));
    EXPECT_EQ(c.Pending(), k.kept ? 1u : 0u) << k.name;
  }
}

TEST(Batch, PlainStatementsAreMaskedForPasswords) {
  Conn c;
  auto evs = RunBatch(c, Batch(0, {Text("INSERT INTO creds (id, password) VALUES (1, 'S3cr3t')")}), "R" + VoidBody());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Text(), "INSERT INTO creds (id, password) VALUES (?, ?)");
}

}  // namespace
}  // namespace qb::proto::ruruz
