#include <gtest/gtest.h>

#include <random>

#include "core/ident/ident.h"
#include "proto/ruruz/conn_testing.h"
#include "proto/ruruz/prepared.h"
#include "queryagent/comment_sample.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string IntValue(int32_t v) { return I32(v); }

// Prepare runs a PREPARE of `text` and its Prepared answer binding `types`.
void Prepare(Conn& c, std::string_view id, std::string_view text, const std::vector<uint16_t>& types,
             std::string_view ks = "") {
  c.Req(Request(1, kOpPrepare, PrepareBody(text)), At());
  c.Rsp(Response(1, kOpResult, PreparedBody(id, types, 4, ks)), At(milliseconds(1)));
}

std::vector<query::QueryEventPtr> Execute(Conn& c, const std::string& body) {
  c.Req(Request(2, kOpExecute, body), At());
  c.Rsp(Response(2, kOpResult, VoidBody()), At(milliseconds(3)));
  return c.Taken();
}

TEST(Prepared, RebuildsTextsFromValues) {
  struct Case {
    const char* id;
    const char* text;
    std::vector<uint16_t> types;
    std::vector<std::optional<std::string>> values;
    const char* want;
  };
  const Case cases[] = {
      {"rb1",
       "SELECT * FROM t WHERE a = ? AND b = ?",
       {9, 9},
       {IntValue(1), IntValue(2)},
       "SELECT * FROM t WHERE a = 1 AND b = 2"},
      {"rb2", "SELECT * FROM t WHERE a = ? AND b = ?", {9, 9}, {IntValue(1)}, "SELECT * FROM t WHERE a = ? AND b = ?"},
      {"rb3", "SELECT * FROM t WHERE a = '?' AND b = ?", {9}, {IntValue(1)}, "SELECT * FROM t WHERE a = '?' AND b = ?"},
      {"rb4",
       "INSERT INTO t (a, b) VALUES (?, :b)",
       {9, 9},
       {IntValue(1), IntValue(2)},
       "INSERT INTO t (a, b) VALUES (1, :b)2"},
      {"rb5", "SELECT * FROM t", {}, {}, "SELECT * FROM t"},
      {"rb6",
       "UPDATE t SET s = ?, n = ? WHERE k = ?",
       {0x0D, 0x0B, 0x03},
       {std::string("it's"), std::string(8, '\0'), std::nullopt},
       "UPDATE t SET s = 'it\\'s', n = '1970-01-01T00:00:00Z' WHERE k = null"},
  };
  for (const Case& k : cases) {
    Conn c;
    Prepare(c, k.id, k.text, k.types);
    auto prep = c.Taken();
    ASSERT_EQ(prep.size(), 1u) << k.id;
    EXPECT_EQ(prep[0]->Action(), "prepare");
    EXPECT_EQ(prep[0]->Text(), k.text);
    auto evs = Execute(c, ExecuteBody(k.id, k.values));
    ASSERT_EQ(evs.size(), 1u) << k.id;
    EXPECT_EQ(evs[0]->Text(), k.want) << k.id;
    EXPECT_EQ(evs[0]->Action(), "execute");
    EXPECT_EQ(evs[0]->QueryID(), prep[0]->QueryID());
    EXPECT_EQ(evs[0]->Verb(), prep[0]->Verb());
    EXPECT_EQ(evs[0]->Digest(), "");
    EXPECT_EQ(evs[0]->Duration(), milliseconds(3));
  }
}

TEST(Prepared, ValueFlagsAndCutValues) {
  Conn c;
  Prepare(c, "vf1", "SELECT * FROM t WHERE a = ? AND b = ?", {9, 9});
  c.Taken();
  // Flags 0x00: no values, whatever bytes follow (page size here).
  std::string noValues = Str("vf1") + U16(1) + U8(0x04) + I32(5000);
  EXPECT_EQ(Execute(c, noValues)[0]->Text(), "SELECT * FROM t WHERE a = ? AND b = ?");
  // Flags 0x41: a name before each value.
  std::string named = Str("vf1") + U16(1) + U8(0x41) + U16(2) + Str("a") + I32(4) + IntValue(7) + Str("b") + I32(-5);
  EXPECT_EQ(Execute(c, named)[0]->Text(), "SELECT * FROM t WHERE a = 7 AND b = null");
  // The body ends right after the flags byte.
  EXPECT_EQ(Execute(c, Str("vf1") + U16(1) + U8(0x01))[0]->Text(), "SELECT * FROM t WHERE a = ? AND b = ?");
  // A cut value discards them all.
  std::string cut = Str("vf1") + U16(1) + U8(0x01) + U16(2) + I32(4) + IntValue(7) + I32(4) + "ab";
  EXPECT_EQ(Execute(c, cut)[0]->Text(), "SELECT * FROM t WHERE a = ? AND b = ?");
  // Consistency 11 reads no values.
  std::string badConsistency = Str("vf1") + U16(11) + U8(0x01) + U16(2) + I32(4) + IntValue(7) + I32(-1);
  EXPECT_EQ(Execute(c, badConsistency)[0]->Text(), "SELECT * FROM t WHERE a = ? AND b = ?");
}

TEST(Prepared, UnknownIds) {
  Conn c;
  c.handler.db = "cks";
  // One byte after the text: the PREPARE is ignored, so is its answer.
  c.Req(Request(1, kOpPrepare, PrepareBody("SELECT * FROM t WHERE a = ?") + "x"));
  EXPECT_EQ(c.Pending(), 0u);
  c.Rsp(Response(1, kOpResult, PreparedBody("uk1", {9})));
  auto evs = Execute(c, ExecuteBody("uk1", {IntValue(1)}));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->QueryID(), 0x4cf73f7d53fb0056u);
  EXPECT_EQ(evs[0]->QueryID(), core::ident::IDFromString("unknown prepared statement"));
  EXPECT_EQ(evs[0]->Digest(), "unknown prepared statement");
  EXPECT_EQ(evs[0]->Verb(), "unknown");
  EXPECT_EQ(evs[0]->Database(), "cks");
  EXPECT_EQ(evs[0]->Text(), "");
}

TEST(Prepared, KeyspacesAndConnections) {
  Conn a, b;
  a.handler.db = "conn_ks";
  Prepare(a, "ks1", "SELECT * FROM t WHERE a = ?", {9}, "result_ks");
  Prepare(a, "ks2", "SELECT * FROM u WHERE a = ?", {9});
  auto prep = a.Taken();
  ASSERT_EQ(prep.size(), 2u);
  EXPECT_EQ(prep[0]->Database(), "conn_ks");
  b.handler.db = "other";
  auto e1 = Execute(b, ExecuteBody("ks1", {IntValue(4)}));
  auto e2 = Execute(b, ExecuteBody("ks2", {IntValue(5)}));
  EXPECT_EQ(e1[0]->Database(), "result_ks");
  EXPECT_EQ(e1[0]->Text(), "SELECT * FROM t WHERE a = 4");
  EXPECT_EQ(e2[0]->Database(), "conn_ks");
  // An EXECUTE answered by Set_keyspace moves the connection.
  b.Req(Request(3, kOpExecute, ExecuteBody("ks2", {IntValue(5)})));
  b.Rsp(Response(3, kOpResult, SetKeyspaceBody("moved")));
  EXPECT_EQ(b.handler.db, "moved");
}

TEST(Prepared, UnreadableOrFailedAnswersCacheNothing) {
  Conn c;
  c.Req(Request(1, kOpPrepare, PrepareBody("SELECT * FROM t WHERE z = ?")), At());
  c.Rsp(Response(1, kOpResult, I32(4) + Str("nc1") + I32(9)), At(milliseconds(2)));
  auto prep = c.Taken();
  ASSERT_EQ(prep.size(), 1u);
  EXPECT_EQ(prep[0]->Duration(), nanoseconds(1000));
  EXPECT_EQ(lookupPrepStmt("nc1"), nullptr);
  c.Req(Request(1, kOpPrepare, PrepareBody("SELECT * FROM t WHERE z = ?")), At());
  c.Rsp(Response(1, kOpError, ErrorBody(0x2200)), At(milliseconds(2)));
  auto err = c.Taken();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]->Error(), "2200");
  EXPECT_EQ(err[0]->Duration(), milliseconds(2));
}

// Under a sample limit an execution keeps the start of its text and the
// length of the whole, which must be the length of the text rendered in full:
// the limit falls in a piece of the statement, inside a value, right after
// one, past the end, and on a statement whose text is not rebuilt.
TEST(Prepared, TextsCutAtTheSampleLimitKeepTheWholeLength) {
  const std::string longText(150, 'v');
  struct Case {
    const char* id;
    const char* text;
    std::vector<uint16_t> types;
    std::vector<std::optional<std::string>> values;
  };
  const Case cases[] = {
      {"cl1",
       "UPDATE t SET s = ?, n = ?, b = ? WHERE k = ? AND d = ?",
       {0x0D, 0x0B, 0x03, 0x09, 0x11},
       {longText, std::string(8, '\x01'), std::string(60, '\xab'), IntValue(-7), I32(0x7fffffff)}},
      {"cl2", "SELECT * FROM t WHERE a = ? AND b = ?", {9, 9}, {IntValue(1), std::nullopt}},
      {"cl3", "SELECT * FROM t WHERE a = ? AND b = ?", {9, 9}, {IntValue(1)}},
  };
  for (const Case& k : cases) {
    std::string whole;
    {
      Conn c;
      Prepare(c, k.id, k.text, k.types);
      c.Taken();
      auto evs = Execute(c, ExecuteBody(k.id, k.values));
      ASSERT_EQ(evs.size(), 1u) << k.id;
      whole = evs[0]->Text();
      EXPECT_EQ(evs[0]->TextLength(), whole.size()) << k.id;
    }
    ASSERT_GT(whole.size(), 20u) << k.id;
    for (size_t limit : {size_t{0}, size_t{1}, size_t{18}, size_t{20}, size_t{40}, size_t{100}, whole.size() - 1,
                         whole.size(), whole.size() + 5}) {
      DecoderSettings s;
      s.sampleTextLimit = static_cast<int64_t>(limit);
      ScopedSettings scoped(s);
      Conn c;
      auto evs = Execute(c, ExecuteBody(k.id, k.values));
      ASSERT_EQ(evs.size(), 1u) << k.id;
      EXPECT_EQ(evs[0]->Text(), whole.substr(0, limit)) << k.id << " limit " << limit;
      EXPECT_EQ(evs[0]->TextLength(), whole.size()) << k.id << " limit " << limit;
    }
  }
}

// Statements of the two shapes a PREPARE stores (one value per marker, or
// one more after the text), with values of every type code, nulls and
// lengths that fit no type, cut at every limit: the kept text is the start
// of the whole rebuild, and the length answered is the whole rebuild's,
// whichever value the limit falls in or before.
TEST(Prepared, RebuildUnderAnyLimitMatchesTheFullRender) {
  std::mt19937 rng(99);
  const fieldType types[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                             0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21, 0x22, 0x30, 0x31};
  const size_t lengths[] = {0, 1, 2, 3, 4, 8, 16, 20, 60, 120};
  for (int round = 0; round < 3000; ++round) {
    prepStmt st;
    std::vector<std::string> parts;
    const size_t markers = rng() % 6;
    for (size_t m = 0; m <= markers; ++m) {
      parts.emplace_back(rng() % 12, static_cast<char>('a' + m));
      st.text += parts.back();
      if (m < markers) st.text.push_back('?');
      st.partsLen.push_back(static_cast<int>(parts.back().size()));
    }
    const size_t nvalues = markers == 0 || rng() % 2 == 0 ? markers + 1 : markers;
    std::vector<std::string> storage(nvalues);
    std::vector<std::optional<std::string_view>> values;
    for (std::string& b : storage) {
      st.fields.push_back(types[rng() % std::size(types)]);
      b.resize(lengths[rng() % std::size(lengths)]);
      for (char& ch : b) ch = static_cast<char>(rng());
      values.emplace_back(rng() % 5 == 0 ? std::nullopt : std::optional<std::string_view>(b));
    }
    std::string whole;
    for (size_t i = 0; i < parts.size(); ++i) {
      whole += parts[i];
      if (i < nvalues) whole += build(st.fields[i], values[i]);
    }
    for (size_t limit = 0; limit <= whole.size() + 2; ++limit) {
      std::string out = "pre";
      ASSERT_EQ(rebuildText(out, st, values, limit), whole.size()) << round << " limit " << limit;
      ASSERT_EQ(out, "pre" + whole.substr(0, limit)) << round << " limit " << limit;
    }
  }
}

TEST(Prepared, SamplingOffAndCommentPatterns) {
  DecoderSettings s;
  s.sampling = false;
  {
    ScopedSettings scoped(s);
    Conn c;
    Prepare(c, "so1", "SELECT * FROM t WHERE a = ?", {9});
    auto prep = c.Taken();
    ASSERT_EQ(prep.size(), 1u);
    EXPECT_EQ(prep[0]->Text(), "");
    EXPECT_EQ(prep[0]->TextEmptyReason(), "sampling-disabled");
    auto evs = Execute(c, ExecuteBody("so1", {IntValue(1)}));
    EXPECT_EQ(evs[0]->Text(), "");
    EXPECT_EQ(evs[0]->TextEmptyReason(), "");
  }
}

TEST(Prepared, CommentPatternsLeaveExecutionsWithoutText) {
  ASSERT_TRUE(queryagent::SetCommentPattern("*").ok());
  DecoderSettings s;
  s.digestFlags = core::digest::SqlDigestFlags::collect_comments;
  {
    ScopedSettings scoped(s);
    Conn c;
    Prepare(c, "cp1", "SELECT * FROM t /* app=shop */ WHERE a = ?", {9});
    auto prep = c.Taken();
    ASSERT_EQ(prep.size(), 1u);
    EXPECT_NE(prep[0]->Text(), "SELECT * FROM t /* app=shop */ WHERE a = ?");
    EXPECT_EQ(prep[0]->TextEmptyReason(), "");
    auto evs = Execute(c, ExecuteBody("cp1", {IntValue(1)}));
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), "");
  }
  ASSERT_TRUE(queryagent::SetCommentPattern("").ok());
}

TEST(Prepared, TheCacheForgetsTheLeastRecentlyUsedPastItsBounds) {
  clearPrepStmts();
  Conn c;
  Prepare(c, "hot", "SELECT * FROM t WHERE a = ?", {9});
  c.Taken();
  auto filler = [](size_t textBytes) {
    auto s = std::make_shared<prepStmt>();
    s->text = std::string(textBytes, 'x');
    s->validText = true;
    return s;
  };
  auto id = [](size_t i) { return "id" + std::to_string(i); };
  struct Case {
    size_t textBytes;
    size_t stored;
  };
  // One bound by the number of statements, one by their bytes.
  for (const Case& k : {Case{0, kMaxPrepStmts + 10}, Case{10000, kMaxPrepStmtBytes / 10000 + 10}}) {
    for (size_t i = 0; i < k.stored; ++i) {
      storePrepStmt(id(i), filler(k.textBytes));
      if (i % 1000 == 0) {
        ASSERT_NE(lookupPrepStmt("hot"), nullptr);
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < k.stored; ++i) kept += lookupPrepStmt(id(i)) != nullptr;
    EXPECT_LE(kept + 1, kMaxPrepStmts) << k.textBytes;
    EXPECT_LE(kept * k.textBytes, kMaxPrepStmtBytes) << k.textBytes;
    EXPECT_GE(kept, std::min(kMaxPrepStmts, kMaxPrepStmtBytes / (k.textBytes + 200)) * 3 / 4) << k.textBytes;
    EXPECT_EQ(lookupPrepStmt(id(0)), nullptr) << k.textBytes;
    EXPECT_NE(lookupPrepStmt(id(k.stored - 1)), nullptr) << k.textBytes;
  }
  EXPECT_EQ(Execute(c, ExecuteBody("hot", {IntValue(1)}))[0]->Text(), "SELECT * FROM t WHERE a = 1");
  // A forgotten statement executes like one prepared before the capture.
  auto evs = Execute(c, ExecuteBody(id(0), {IntValue(1)}));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Verb(), "unknown");
  EXPECT_EQ(evs[0]->Digest(), "unknown prepared statement");
  clearPrepStmts();
}

TEST(Secrets, PasswordLiteralsAreMasked) {
  struct Case {
    const char* sent;
    const char* want;
  };
  const Case cases[] = {
      {"CREATE ROLE r WITH PASSWORD = 'S3cr3t' AND LOGIN = true", "CREATE ROLE r WITH PASSWORD = ? AND LOGIN = true"},
      {"ALTER USER u WITH password $$S3cr$$ SUPERUSER", "ALTER USER u WITH password ? SUPERUSER"},
      {"INSERT INTO creds (id, user_password, b, u) VALUES (12, 'it''s', 0xCAFE, 9b4b2c3a-1d2e-4f50-8a6b-7c8d9e0f1a2b)",
       "INSERT INTO creds (id, user_password, b, u) VALUES (?, ?, ?, ?)"},
      {"UPDATE t1 SET password = 'x' WHERE k2 = -3.5e2", "UPDATE t1 SET password = ? WHERE k2 = -?"},
      {"SELECT * FROM t WHERE a = 'x'", "SELECT * FROM t WHERE a = 'x'"},
  };
  for (const Case& k : cases) {
    Conn c;
    c.Req(Request(1, kOpQuery, QueryBody(k.sent)));
    c.Rsp(Response(1, kOpResult, VoidBody()));
    auto evs = c.Taken();
    ASSERT_EQ(evs.size(), 1u) << k.sent;
    EXPECT_EQ(evs[0]->Text(), k.want) << k.sent;
  }
}

TEST(Secrets, PreparedPasswordStatementsKeepTheirMarkers) {
  Conn c;
  Prepare(c, "pw1", "ALTER ROLE r WITH PASSWORD = ?", {0x0D});
  Prepare(c, "pw2", "INSERT INTO users (name, password) VALUES (?, ?)", {0x0D, 0x0D});
  auto prep = c.Taken();
  ASSERT_EQ(prep.size(), 2u);
  EXPECT_EQ(prep[0]->Text(), "ALTER ROLE r WITH PASSWORD = ?");
  EXPECT_EQ(Execute(c, ExecuteBody("pw1", {std::string("S3cr3t")}))[0]->Text(), "ALTER ROLE r WITH PASSWORD = ?");
  EXPECT_EQ(Execute(c, ExecuteBody("pw2", {std::string("bob"), std::string("S3cr3t")}))[0]->Text(),
            "INSERT INTO users (name, password) VALUES (?, ?)");
}

}  // namespace
}  // namespace qb::proto::ruruz
