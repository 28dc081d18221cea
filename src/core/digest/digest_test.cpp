#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/digest/settings.h"

namespace qb::core::digest {
namespace {

using F = SqlDigestFlags;
constexpr uint32_t C = F::ruruz;  // the flags the Cassandra decoder passes
constexpr int64_t kNoMax = -1;    // SetMaxDigestLen(-1): the default maximum

// Settings are process-wide; every test starts from and returns to the
// defaults.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    SetMaxDigestLen(kNoMax);
    ASSERT_TRUE(delimitersFlag.Set("= ").ok());
    SetCollapsibleIdPrefix({});
    SetStopwords({});
    SetBlacklistedTags({});
  }
};

struct Row {
  const char* id;
  std::string text;
  uint32_t flags;
  int64_t max;
  std::string digest;
  bool truncated;
  const char* verb;  // nullptr: not checked
};

void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    SetMaxDigestLen(r.max);
    std::string buf = r.text;
    DigestResult d = Digest(buf, r.flags);
    EXPECT_EQ(std::string(d.digest), r.digest) << "text: " << r.text;
    EXPECT_EQ(d.truncated, r.truncated);
    if (r.verb != nullptr) {
      EXPECT_EQ(d.verb, r.verb);
    }
    EXPECT_EQ(d.digest.data(), buf.data());
  }
  SetMaxDigestLen(kNoMax);
}

TEST_F(DigestTest, Normaliser) {
  RunRows({
      {"N01", "SELECT * FROM ks.users WHERE id = 42", C, kNoMax, "select * from ks.users where id=?", false, "select"},
      {"N02", "UPDATE t SET a = 'x', b = 5 WHERE k = ?", C, kNoMax, "update t set a=?, b=? where k=?", false, "update"},
      {"N03", "select * from t where name = 'O\\'Brien' and x = -1.5e3", C, kNoMax,
       "select * from t where name=? and x=?", false, nullptr},
      {"N04", "select * from t where a = null and b is NULL", C, kNoMax, "select * from t where a=? and b is ?", false,
       nullptr},
      {"N05", "select * from t where x = true and y = false", C, kNoMax, "select * from t where x=? and y=?", false,
       nullptr},
      {"N06", "select * from t where id = f47ac10b-58cc-4372-a567-0e02b2c3d479", C, kNoMax,
       "select * from t where id=?", false, nullptr},
      {"N07", "select * from t where id = 12345678-1234-1234-1234-123456789012", C, kNoMax,
       "select * from t where id=?-?-?-?-?", false, nullptr},
      {"N08", "select a-1, b -1, ? -2, c - 3 from t", C, kNoMax, "select a-?, b ?, ? -?, c - ? from t", false, nullptr},
      {"N09", "SELECT 1 // note\nFROM t", C, kNoMax, "select ? from t", false, nullptr},
      {"N10", "SELECT 1 -- note\nFROM t", C, kNoMax, "select ? from t", false, nullptr},
      {"N11", "select x'0A', 0x1F, .5 from t", C, kNoMax, "select ?, ?, ? from t", false, nullptr},
      {"N12", "select col1, t2019, abc12, x_ab12 from t", C, kNoMax, "select col?, t?, ?, x_? from t", false, nullptr},
      {"N13", "select a from t;", C, kNoMax, "select a from t", false, nullptr},
      {"N14", "UPDATE t SET l = [1, 2, 3], m = {'a': 1} WHERE k = ?", C, kNoMax,
       "update t set l=[?, ?, ?], m={?: ?} where k=?", false, nullptr},
      {"N15", "SELECT * FROM t WHERE k = :key AND c > 5 LIMIT 10", C, kNoMax,
       "select * from t where k=:key and c>? limit ?", false, nullptr},
      {"N16", "USE ks1", C, kNoMax, "use ks?", false, "use"},
      {"N17", " \t SELECT\n\n a\t\tFROM  t \n", C, kNoMax, "select a from t", false, nullptr},
      {"N18", "SELECT name FROM users WHERE id = 1", C, 20, "select name from", true, "select"},
      {"N19", "SELECT name FROM users WHERE id = 1", C | F::no_length_limit, 20, "select name from users where id=?",
       false, nullptr},
      {"N20 empty", "", C, kNoMax, "", false, ""},
      {"N20 max 0", "select 1", C, 0, "", false, ""},
      {"N21 col1", "col1", C, kNoMax, "col?", false, nullptr},
      {"N21 t2019", "t2019", C, kNoMax, "t?", false, nullptr},
      {"N21 abc12", "abc12", C, kNoMax, "?", false, nullptr},
      {"N21 a1", "a1", C, kNoMax, "a?", false, nullptr},
      {"N21 x_ab12", "x_ab12", C, kNoMax, "x_?", false, nullptr},
      {"N22 t.5", "t.5", C, kNoMax, "t.?", false, nullptr},
      {"N22 .5", "x = .5", C, kNoMax, "x=?", false, nullptr},
      {"N23 construe", "construe", C, kNoMax, "cons?", false, nullptr},
      {"N23 null", "null", C, kNoMax, "null", false, nullptr},
      {"N24 =", "a = 1", C, kNoMax, "a=?", false, nullptr},
      {"N24 !=", "a != b", C, kNoMax, "a!=b", false, nullptr},
      {"N24 :=", "x := 1", C, kNoMax, "x:=?", false, nullptr},
      {"N24 <=", "a <= b", C, kNoMax, "a<=b", false, nullptr},
      {"N25", "\"Col1\"", C, kNoMax, "\"col?\"", false, nullptr},
      {"N26", "/*!40101 SET x=1 */", F::mysql, kNoMax, "/*!? set x=? */", false, ""},
      {"N27", "/*!4010 SET x=1 */", F::mysql, kNoMax, "", false, ""},
      {"N29", "select abcdefgh", C, 10, "select", true, nullptr},
      {"N30", "a = 'hello world' and b", C, 10, "a=?", true, nullptr},
  });
}

// A word that starts with an 8-4-4-4-12 hex UUID is '?' for those 36 bytes
// and goes on after them; a word one byte short of it, or with any byte of
// the shape wrong, is a word whose digit runs collapse.
TEST_F(DigestTest, UuidWords) {
  RunRows({
      {"the whole text", "f47ac10b-58cc-4372-a567-0e02b2c3d479", C, kNoMax, "?", false, nullptr},
      {"a byte short", "f47ac10b-58cc-4372-a567-0e02b2c3d47", C, kNoMax, "?-?-?-?-?", false, nullptr},
      {"a letter glued on", "select f47ac10b-58cc-4372-a567-0e02b2c3d479x from t", C, kNoMax, "select ?x from t", false,
       nullptr},
      {"a digit glued on", "select f47ac10b-58cc-4372-a567-0e02b2c3d4791", C, kNoMax, "select ?-?-?-?-?", false,
       nullptr},
      {"no hex in the first group", "select f47ac10x-58cc-4372-a567-0e02b2c3d479 from t", C, kNoMax,
       "select ?x-?-?-?-? from t", false, nullptr},
      {"letters alone in the first group", "select abcdefgh-58cc-4372-a567-0e02b2c3d479", C, kNoMax,
       "select abcdefgh-?-?-?-?", false, nullptr},
      {"no dash after the first group", "select f47ac10b_58cc-4372-a567-0e02b2c3d479", C, kNoMax, "select ?_?-?-?-?",
       false, nullptr},
      {"no dash after the fourth group", "select f47ac10b-58cc-4372-a567+0e02b2c3d479", C, kNoMax, "select ?-?-?-?+?",
       false, nullptr},
      {"a leading digit", "select 0047ac10-58cc-4372-a567-0e02b2c3d479", C, kNoMax, "select ?", false, nullptr},
  });
}

// A word is copied with its upper-case letters folded and ends at the first
// byte that is no letter, digit or '_'; a digit, or a hex letter after a '_'
// that a digit follows, starts a collapsed run.
TEST_F(DigestTest, WordBytes) {
  RunRows({
      {"mixed case", "SELECT AbC_Def FROM T", C, kNoMax, "select abc_def from t", false, nullptr},
      {"a UTF-8 letter", "select col\xc3\xa9x from t", C, kNoMax, "select col\xc3\xa9x from t", false, nullptr},
      {"a byte of 0xff before a word", "select \xffxyz from t", C, kNoMax, "select \xffxyz from t", false, nullptr},
      {"DEL after a word", "select abc\x7f from t", C, kNoMax, "select abc\x7f from t", false, nullptr},
      {"a NUL byte", std::string("select a\0b from t", 17), C, kNoMax, "select a b from t", false, nullptr},
      {"upper-case hex after '_'", "select t_DEADbeef1 from x", C, kNoMax, "select t_? from x", false, nullptr},
      {"hex letters after '_' with no digit", "select x_ab from t", C, kNoMax, "select x_ab from t", false, nullptr},
      {"either case", "select t_ab12cd, T_AB12CD from u", C, kNoMax, "select t_?, t_? from u", false, nullptr},
      {"a letter that is no hex", "select Z_z9Q from t", C, kNoMax, "select z_z?q from t", false, nullptr},
  });
}

// A word's digest that ends in null, true or false ends in '?' instead, with
// no word boundary before the ending and only past the first five bytes of
// the digest; a bare null only in the Cassandra dialect.
TEST_F(DigestTest, LiteralEndingsOfWords) {
  const uint32_t My = F::mysql;
  RunRows({
      {"glued null", "select isnull from t", C, kNoMax, "select is? from t", false, nullptr},
      {"glued true", "select x from untrue", C, kNoMax, "select x from un?", false, nullptr},
      {"true inside a longer word", "select construe", C, kNoMax, "select cons?", false, nullptr},
      {"other endings in l and e", "select table, col from t", C, kNoMax, "select table, col from t", false, nullptr},
      {"an ending one byte on", "select falsee, nulll", C, kNoMax, "select falsee, nulll", false, nullptr},
      {"false as the first five bytes", "false", C, kNoMax, "false", false, nullptr},
      {"false past them", "x false", C, kNoMax, "x ?", false, nullptr},
      {"true as the first four bytes", "true", C, kNoMax, "true", false, nullptr},
      {"=null glued", "select 1 where a =null", C, kNoMax, "select ? where a=?", false, nullptr},
      {"= null in six bytes of digest", "a = null", C, kNoMax, "a=?", false, nullptr},
      {"bare null", "ab null", C, kNoMax, "ab ?", false, nullptr},
      {"bare null, another dialect", "select nonnull from t", My, kNoMax, "select nonnull from t", false, nullptr},
      {"= null, another dialect", "select a from t where b = null", My, kNoMax, "select a from t where b=?", false,
       nullptr},
  });
}

TEST_F(DigestTest, OtherDialects) {
  const uint32_t My = F::mysql, Pg = F::pgsql;
  RunRows({
      {"mysql # comment", "select * from t where a = \"x\" # c\n and b = 1", My, kNoMax,
       "select * from t where a=? and b=?", false, nullptr},
      {"mysql introducers", "select N'abc', _utf8 'x', _latin1\"y\"", My, kNoMax, "select ?, ?, ?", false, nullptr},
      {"mysql back quotes", "select `Col1` from `T`", My, kNoMax, "select `col?` from `t`", false, nullptr},
      {"mysql ansi quotes", "select \"Col1\" from t", My | F::ansi_quotes, kNoMax, "select \"col?\" from t", false,
       nullptr},
      {"mysql alternate quote joins", "select 'a' \"b\" from t", My, kNoMax, "select ? from t", false, nullptr},
      {"mysql version comment state", "/*!50001 select a.b */ x", My, kNoMax, "/*!? select a.b */ x", false, "x"},
      {"cassandra # is a byte", "select a # b", F::ruruz, kNoMax, "select a # b", false, nullptr},
      {"pgsql strings", "select E'a\\'b', $$x$$, $tag$y$tag$, 'it''s' from t", Pg, kNoMax, "select ?, ?, ?, ? from t",
       false, nullptr},
      {"pgsql positional", "select * from t where a = $1 and b in ($2, $3)", Pg, kNoMax,
       "select * from t where a=$? and b in (?)", false, nullptr},
      {"pgsql replication slot", "START_REPLICATION SLOT x LOGICAL 0/0", Pg, kNoMax,
       "start_replication slot x logical ?/?", false, "start_replication"},
      {"pgsql replication position", "START_REPLICATION 0/1A", Pg, kNoMax, "start_replication ?", false, nullptr},
      {"pgsql replication, one byte", "start_replication;", Pg, kNoMax, "start_replication?", false, nullptr},
      {"cassandra has no doubled-quote escape", "select 'a''b' from t", F::ruruz, kNoMax, "select ? from t", false,
       nullptr},
      {"comment opener at the limit", "select 1 /*", F::ruruz | F::collect_comments, kNoMax, "select ?", false,
       nullptr},
  });
}

TEST_F(DigestTest, StopwordCutsAfterTheVerb) {
  SetStopwords({"select"});
  std::string q = "select a from t";
  DigestResult d = Digest(q, C);
  EXPECT_EQ(d.digest, "select");
  EXPECT_EQ(d.verb, "select");

  // A later stopword whose occurrence starts before the cut moves the cut on.
  SetStopwords({"from", "m t"});
  q = "select a from t";
  EXPECT_EQ(Digest(q, C).digest, "select a from t");

  // An empty stopword matches at 0 and cuts everything; the verb stays.
  SetStopwords({""});
  q = "select a from t";
  d = Digest(q, C);
  EXPECT_EQ(d.digest, "");
  EXPECT_EQ(d.verb, "select");
}

TEST_F(DigestTest, CollapsiblePrefixes) {
  SetCollapsibleIdPrefix({"Tmp_"});
  RunRows({
      // Matched ignoring case, written as configured, its word tail folded.
      {"prefix", "select * from TMP_abc123 where x = 1", C, kNoMax, "select * from Tmp_? where x=?", false, nullptr},
      {"prefix alone", "select tmp_ from t", C, kNoMax, "select Tmp_ from t", false, nullptr},
      // The prefix must end before the limit.
      {"prefix at limit", "tmp_", C, 4, "tmp_", false, nullptr},
  });
}

TEST_F(DigestTest, DerivedRows) {
  std::string x;  // 64 distinct one-word groups of the letters g to z
  std::string x65;
  {
    std::vector<std::string> words;
    for (char a = 'g'; a <= 'z'; ++a) words.emplace_back(1, a);
    for (char a = 'g'; a <= 'z' && words.size() < 65; ++a) {
      for (char b = 'g'; b <= 'z' && words.size() < 65; ++b) words.push_back(std::string{a, b});
    }
    for (size_t k = 0; k < 64; ++k) x += "(" + words[k] + ")";
    x65 = x + "(" + words[64] + ")";
  }
  const uint32_t NL = C | F::no_length_limit;
  RunRows({
      {"D01", "SELECT 1-- note\nFROM t", C, kNoMax, "select ?from t", false, nullptr},
      {"D02", "select * from t where id = 550e8400-e29b-41d4-a716-446655440000", C, kNoMax,
       "select * from t where id=?-?-?-?-?", false, nullptr},
      {"D03", "select * from t where id in (F47AC10B-58CC-4372-A567-0E02B2C3D479)", C, kNoMax,
       "select * from t where id in (F47AC10B-?-?-?-?)", false, nullptr},
      {"D04", "select * from t where s = 'it''s'", C, kNoMax, "select * from t where s=?", false, nullptr},
      {"D05", "select * from t where p = 'C:\\' and x = 1", C, kNoMax, "select * from t where p=?", false, nullptr},
      {"D06", R"(select * from "MyTable" where "Col1" = 1)", C, kNoMax, R"(select * from "mytable" where "col?"=?)",
       false, nullptr},
      {"D07",
       "select \"\xC3\xA0"
       "b\" from t",
       C, kNoMax, "select \"\xC3 b\" from t", false, nullptr},
      {"D08", "select 0X1F from t", C, kNoMax, "select ?x? from t", false, nullptr},
      {"D09", "select * from t where id in (a)", C, kNoMax, "select * from t where id in (a)", false, nullptr},
      {"D10", "select 1 --\nfrom t", C, kNoMax, "select ? from t", false, nullptr},
      {"D11 glued", "select a/* c */from t", C, kNoMax, "select afrom t", false, nullptr},
      {"D11 spaced", "select a /* c */, b from t", C, kNoMax, "select a , b from t", false, nullptr},
      {"D12 _abc1", "select _abc1 from t", C, kNoMax, "select _? from t", false, nullptr},
      {"D12 a_fe12x", "select a_fe12x from t", C, kNoMax, "select a_?x from t", false, nullptr},
      {"D13 dots", "select 1.5.5 from t", C, kNoMax, "select ?.? from t", false, nullptr},
      {"D13 signs", "select * from t where y = - 1 and z = (-1)", C, kNoMax, "select * from t where y=- ? and z=(?)",
       false, nullptr},
      {"D14", "(a)(a)(a)(a)", C, kNoMax, "(a)", false, nullptr},
      {"D15", "select * from t where id=1", C, 5, "s", true, nullptr},
      {"D16", "select * from t where x in (select y from u) limit 1", C, 30, "select * from t where x in (se", true,
       nullptr},
      {"D19", "select " + x + x, NL, kNoMax, "select " + x, false, nullptr},
      {"D19 with the limit", "select " + x + x, C, 2048, "select " + x, false, nullptr},
      {"D20", "select " + x65 + x65, NL, kNoMax, "select " + x65 + x65, false, nullptr},
  });
}

TEST_F(DigestTest, Groups) {
  RunRows({
      {"G01", "SELECT * FROM t WHERE id IN (1, 2, 3)", C, kNoMax, "select * from t where id in (?)", false, nullptr},
      {"G02", "SELECT * FROM t WHERE id IN ?", C, kNoMax, "select * from t where id in ?", false, nullptr},
      {"G03", "INSERT INTO t (a, b) VALUES (?, ?)", C, kNoMax, "insert into t (a, b) values (?)", false, "insert"},
      {"G04", "INSERT INTO t (a, b) VALUES (1, 'x') USING TTL 86400", C, kNoMax,
       "insert into t (a, b) values (?) using ttl ?", false, nullptr},
      {"G05", "select * from t where x in (select y from u where z = 1)", C, kNoMax,
       "select * from t where x in (select y from u where z=?)", false, nullptr},
      {"G06", "select * from (select a from t) s", C, kNoMax, "select * from (select a from t) s", false, "select"},
      {"G07", "select 1; select 2", C, kNoMax, "select ?; select ?", false, nullptr},
      {"G08", "select 1 ; select 2", C, kNoMax, "select ? ; select ?", false, nullptr},
      {"G09", "select 1; select 2", C | F::truncate_multi_stmt, kNoMax, "select ?;...", true, nullptr},
      {"G10", "select 1;", C | F::truncate_multi_stmt, kNoMax, "select ?", false, nullptr},
      {"G11", "select * from t where (a, b) in ((1, 2), (3, 4), (5, 6))", C, kNoMax,
       "select * from t where (a, b) in ((?, ?), (?, ?))", false, nullptr},
      {"G12", "BEGIN BATCH INSERT INTO t (a) VALUES (1); UPDATE t SET b = 2 WHERE a = 1; APPLY BATCH", C, kNoMax,
       "begin batch insert into t (a) values (?); update t set b=? where a=?; apply batch", false, "begin"},
      {"G13", "INSERT INTO t (id, data) VALUES (?, textAsBlob('x'))", C, kNoMax, "insert into t (id, data) values (?)",
       false, nullptr},
      {"G14", "select * from t where id in (1, 2, 3)", C, kNoMax, "select * from t where id in (?)", false, nullptr},
      {"G15", "select * from t where id in (a, b)", C, kNoMax, "select * from t where id in (ab?)", false, nullptr},
      {"G16", "insert into t (a, b) values (1, 'a'), (2, 'b')", C, kNoMax, "insert into t (a, b) values (?)", false,
       nullptr},
      {"G17", "insert into t (a) values (1) if not exists", C, kNoMax, "insert into t (a) values (?) if not exists",
       false, nullptr},
      {"G18 numbers", "select array[1, 2]", F::pgsql, kNoMax, "select array[?]", false, nullptr},
      {"G18 strings", "select array['a', 'b']", F::pgsql, kNoMax, "select array[]", false, nullptr},
      {"G19", "((?, ?), (?, ?), (?, ?))", C, kNoMax, "((?, ?), (?, ?))", false, nullptr},
      {"G21", "select * from (select alpha, beta from t) s", C, 30, "select * from (select alpha,", true, nullptr},
      {"G22 in", "in (1, 2, 3)", C, kNoMax, "in (?, ?, ?)", false, nullptr},
      {"G22 values", "values (1, 'a'), (2, 'b')", C, kNoMax, "values (?, ?), (?, ?)", false, nullptr},
      {"values rows with separators", "insert into t values (1),(2), (3)", C, kNoMax, "insert into t values (?)", false,
       nullptr},
      {"values list before a separator row", "insert into t values (1), x", C, kNoMax, "insert into t values (?), x",
       false, nullptr},
      {"empty values", "insert into t values ()", C, kNoMax, "insert into t values ()", false, nullptr},
      {"in list of null", "select * from t where a in (NULL)", C, kNoMax, "select * from t where a in (?)", false,
       nullptr},
      {"in list comment", "select * from t where a in (/* x */ 1)", C, kNoMax, "select * from t where a in (?)", false,
       nullptr},
      {"unbalanced )", "select a) from t)", C, kNoMax, "select a) from t)", false, nullptr},
  });
}

TEST_F(DigestTest, Stripping) {
  RunRows({
      {"S01", "select alpha, beta, gamma from t where x = 1", C | F::strip_select_columns, kNoMax,
       "select <columns> from t where x=?", false, nullptr},
      {"S02", "select a, b, c from t", C | F::strip_select_columns, kNoMax, "select a, b, c from t", false, nullptr},
      {"S03", "select count(distinct a), max(b) from t", C | F::strip_select_columns, kNoMax, "select <columns> from t",
       false, nullptr},
      {"S04", "update t set alpha = 1, beta = 2 where id = 3", C | F::strip_update_columns, kNoMax,
       "update t set <columns> where id=?", false, nullptr},
      {"S05", "insert into t (a, b) values (1, 2)", C | F::strip_insert_columns, kNoMax, "insert into t (...)", false,
       "insert"},
      {"S06", "insert into t set a = 1, b = 2", C | F::strip_insert_columns, kNoMax, "insert into t set <columns>",
       false, nullptr},
      {"S07", "select * from t where alpha = 1 and beta = 2 order by c", C | F::strip_conditions_always, kNoMax,
       "select * from t where <conditions> order by c", false, nullptr},
      {"S08", "select * from t where a = 1 order by c", C | F::strip_conditions_always, kNoMax,
       "select * from t where a=? order by c", false, nullptr},
      {"S09", "update t set a = 1", C | F::strip_select_columns, kNoMax, "update t set a=?", false, nullptr},
      {"S10", "select alpha, beta, gamma from t", C | F::strip_select_columns, kNoMax, "select <columns> from t", false,
       nullptr},
      {"S11", "update t set alpha=?, beta=? where k=?", C | F::strip_update_columns, kNoMax,
       "update t set <columns> where k=?", false, nullptr},
      {"S12", "insert into t values (1, 2, 3)", C | F::strip_insert_columns, kNoMax, "insert into t values (...)",
       false, nullptr},
      {"S13", "insert into t values (1)", C | F::strip_insert_columns, kNoMax, "insert into t values (", false,
       nullptr},
      {"S14", "select * from users u join orders o on u.id=o.uid where x=?", C | F::strip_select_tables_always, kNoMax,
       "select * from <tables: orders, users> where x=?", false, nullptr},
      {"S15 long", "select alpha, beta, gamma", C | F::strip_select_columns, kNoMax, "select <columns>", false,
       nullptr},
      {"S15 short", "select a, b", C | F::strip_select_columns, kNoMax, "select", false, nullptr},
      // The "ontruncate" bits act only on a text longer than the limit.
      {"0x40 short text", "select alpha, beta, gamma from t", C | F::strip_select_columns_ontruncate, kNoMax,
       "select alpha, beta, gamma from t", false, nullptr},
      {"0x40 long text", "select alpha, beta, gamma from t where x = 1", C | F::strip_select_columns_ontruncate, 40,
       "select <columns> from t where x", true, nullptr},
      {"0x100 short text", "update t set alpha = 1, beta = 2 where id = 3", C | F::strip_update_columns_ontruncate,
       kNoMax, "update t set alpha=?, beta=? where id=?", false, nullptr},
      {"0x100 long text", "update t set alpha = 1, beta = 2 where id = 3", C | F::strip_update_columns_ontruncate, 44,
       "update t set <columns> where id=", true, nullptr},
      {"0x10000 short text", "select * from users u join orders o on u.id=o.uid where x=?",
       C | F::strip_select_tables_ontruncate, kNoMax, "select * from users u join orders o on u.id=o.uid where x=?",
       false, nullptr},
      {"0x10000 long text", "select * from users u join orders o on u.id=o.uid where x=?",
       C | F::strip_select_tables_ontruncate, 58, "select * from <tables: orders, users> where x=", true, nullptr},
      {"0x40000 short text", "select * from t where alpha = 1 and beta = 2 order by c",
       C | F::strip_conditions_ontruncate, kNoMax, "select * from t where alpha=? and beta=? order by c", false,
       nullptr},
      {"0x40000 long text", "select * from t where alpha = 1 and beta = 2 order by c",
       C | F::strip_conditions_ontruncate, 54, "select * from t where <conditions> order by", true, nullptr},
      // A condition of exactly 14 bytes between "where" and its end word stays.
      {"condition of 14", "select * from t where abcdefghij = 1 order by c", C | F::strip_conditions_always, kNoMax,
       "select * from t where abcdefghij=? order by c", false, nullptr},
      {"condition of 15", "select * from t where abcdefghijk = 1 order by c", C | F::strip_conditions_always, kNoMax,
       "select * from t where <conditions> order by c", false, nullptr},
      // A short list stays; several statements share one table list, and
      // without an end word the list replaces everything after "from".
      {"short table list", "select * from a where x = 1", C | F::strip_select_tables_always, kNoMax,
       "select * from a where x=?", false, nullptr},
      {"tables across statements", "select * from alpha_table a; select * from beta_table b",
       C | F::strip_select_tables_always, kNoMax, "select * from <tables: alpha_table, beta_table>", false, nullptr},
      {"sub-select among tables", "select * from (select a from t) s join users u where x = 1",
       C | F::strip_select_tables_always, kNoMax, "select * from <tables: users, ...> where x=?", false, nullptr},
  });
}

TEST_F(DigestTest, CommentText) {
  struct Case {
    const char* id;
    std::string text;
    uint32_t flags;
    std::string digest;
    std::string comments;
    std::vector<Tag> tags;
  };
  const uint32_t K = C | F::collect_comments;
  const std::vector<Case> cases = {
      {"T01", "/* app=web */", K, "", "/*  app=web */", {{"app", "web"}}},
      {"T02", "select 1 /* app=web controller=users */", C, "select ?", "", {{"app", "web"}, {"controller", "users"}}},
      {"T04 empty", "select /**/ 1", K, "select ?", "", {}},
      {"T04 two bytes", "select /*ab*/ 1", K, "select ?", "/* ab */", {}},
      {"T05", "select a /* c", K, "select a", "/*  c */", {}},
      {"T06 doubled =", "select 1 /* app==web x=-- */", C, "select ?", "", {}},
      {"T13", "/* a=1 */ select /* b=2 */ x", K, "select x", "/*  a=1  b=2 */", {{"a", "1"}, {"b", "2"}}},
      {"T14", "SELECT * FROM t WHERE id = 1 /* app=shop */", C, "select * from t where id=?", "", {{"app", "shop"}}},
      {"D17",
       "select 1; /* app=web */",
       C | F::truncate_multi_stmt | F::collect_comments,
       "select ?",
       "/*  app=web */",
       {{"app", "web"}}},
      {"unclosed comment, nothing after", "select 1 /*", K, "select ?", "", {}},
      {"comment inside values",
       "insert into t (a) values (1 /* v=1 */)",
       K,
       "insert into t (a) values (?)",
       "/*  v=1 */",
       {{"v", "1"}}},
      {"comment in a sub-select",
       "select * from (select a /* q=x */ from t) s",
       K,
       "select * from (select a from t) s",
       "/*  q=x */",
       {{"q", "x"}}},
      {"name and value normalised", "select 1 /* App-Name=My.Web */", C, "select ?", "", {{"name", "my_web"}}},
      {"value at the end of a tight comment", "select 1 /*k=v*/", C, "select ?", "", {{"k", "v"}}},
      {"delimiter first stops", "select 1 /*=x a=b */", C, "select ?", "", {}},
      {"a trailing space of the inside is not part of the value",
       "select 1 /* a=b */",
       C,
       "select ?",
       "",
       {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string q = c.text;
    DigestResult d = Digest(q, c.flags);
    EXPECT_EQ(d.digest, c.digest);
    EXPECT_EQ(d.comments, c.comments);
    EXPECT_EQ(d.tags, c.tags);
  }
}

// The close of a block comment is the first "*/" after its opener that ends
// within the bytes the scan may read: a star that no slash follows, a run of
// stars, the opener's own star and a close cut by the read bound (the length
// limit plus 63 bytes) are each told apart by the comment text and the tags.
TEST_F(DigestTest, BlockCommentClose) {
  struct Case {
    const char* id;
    std::string text;
    int64_t max;
    std::string digest;
    std::string comments;
    std::vector<Tag> tags;
  };
  // With a limit of 12 bytes the scan reads 75; the close of cutAt(k) starts
  // at byte k, after a comment of k - 16 bytes of 'x'.
  const auto cutAt = [](size_t k) {
    std::string t = "select 1 /* a=b ";
    t.append(k - t.size(), 'x');
    return t + "*/ z=y 2";
  };
  const auto xs = [](size_t n) { return std::string(n, 'x'); };
  const std::vector<Case> cases = {
      {"a run of stars", "select 1 /* a=b **/ 2", kNoMax, "select ? ?", "/*  a=b * */", {{"a", "b"}}},
      {"a star with no slash",
       "select 1 /* a=b * / c=d */ 2",
       kNoMax,
       "select ? ?",
       "/*  a=b * / c=d */",
       {{"a", "b"}, {"c", "d"}}},
      {"a star as the last byte", "select 1 /* a=b *", kNoMax, "select ?", "/*  a=b * */", {}},
      {"the opener's star", "select 1 /*/ a=b */ 2", kNoMax, "select ? ?", "/* / a=b */", {{"a", "b"}}},
      {"the close as the last bytes", "select 1 /* a=b */", kNoMax, "select ?", "/*  a=b */", {{"a", "b"}}},
      {"the close before the read bound", cutAt(72), 12, "select ?", "/*  a=b " + xs(56) + " */", {{"a", "b"}}},
      {"the close ends at the read bound", cutAt(73), 12, "select ?", "/*  a=b " + xs(57) + " */", {{"a", "b"}}},
      {"the close across the read bound", cutAt(74), 12, "select ?", "/*  a=b " + xs(58) + "* */", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SetMaxDigestLen(c.max);
    std::string q = c.text;
    DigestResult d = Digest(q, C | F::collect_comments);
    EXPECT_EQ(d.digest, c.digest);
    EXPECT_EQ(d.comments, c.comments);
    EXPECT_EQ(d.tags, c.tags);
  }
}

TEST_F(DigestTest, TagsRespectTheBlacklist) {
  SetBlacklistedTags({"uuid", ""});
  std::string q = "select 1 /* uuid=5 app=web */";
  EXPECT_EQ(Digest(q, C).tags, (std::vector<Tag>{{"app", "web"}}));

  // The test is on the normalised name: an upper-case entry never matches.
  SetBlacklistedTags({"UUID"});
  q = "select 1 /* UUID=5 */";
  EXPECT_EQ(Digest(q, C).tags, (std::vector<Tag>{{"uuid", "5"}}));

  // A long blacklist is looked up as a set, a short one as a list: the same
  // names are skipped either way, whatever their length.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"uuid", "ap", "appx"},
        std::vector<std::string>{"uuid", "ap", "appx", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}}) {
    SetBlacklistedTags(names);
    q = "select 1 /* uuid=5 app=web ap=x appx=y */";
    EXPECT_EQ(Digest(q, C).tags, (std::vector<Tag>{{"app", "web"}})) << names.size();
  }
  SetBlacklistedTags({"UUID"});

  // A name added at run time is skipped by every later extraction, on any thread.
  AddBlacklistedTag("app");
  AddBlacklistedTag("");
  std::vector<Tag> seen;
  std::thread other([&] {
    std::string t = "select 1 /* app=web env=prod */";
    seen = Digest(t, C).tags;
  });
  other.join();
  EXPECT_EQ(seen, (std::vector<Tag>{{"env", "prod"}}));
  q = "select 1 /* app=web env=prod */";
  EXPECT_EQ(Digest(q, C).tags, (std::vector<Tag>{{"env", "prod"}}));
}

TEST_F(DigestTest, Delimiters) {
  std::string q = "select 1 /* app:web,env:prod */";
  EXPECT_TRUE(Digest(q, C).tags.empty());

  const std::vector<std::string> own = {":,"};
  q = "select 1 /* app:web,env:prod */";
  EXPECT_EQ(Digest(q, C, own).tags, (std::vector<Tag>{{"app", "web"}, {"env", "prod"}}));

  // Per-call delimiters count only when the first entry has exactly two bytes.
  const std::vector<std::string> bad = {":", ":,"};
  q = "select 1 /* app:web,env:prod */";
  EXPECT_TRUE(Digest(q, C, bad).tags.empty());

  ASSERT_TRUE(delimitersFlag.Set(":,").ok());
  q = "select 1 /* app:web,env:prod */";
  EXPECT_EQ(Digest(q, C).tags, (std::vector<Tag>{{"app", "web"}, {"env", "prod"}}));

  runtime::Status s = delimitersFlag.Set("abc");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "too many delimiters provided");
  EXPECT_EQ(delimitersFlag.String(), ":,");
  ASSERT_TRUE(delimitersFlag.Set(":").ok());
  EXPECT_EQ(delimitersFlag.String(), ": ");
  ASSERT_TRUE(delimitersFlag.Set("").ok());
  EXPECT_EQ(delimitersFlag.String(), "  ");
  // Padding counts characters: one two-byte character gets a space.
  ASSERT_TRUE(delimitersFlag.Set("\xC2\xA7").ok());
  EXPECT_EQ(delimitersFlag.String(), "\xC2\xA7 ");
  EXPECT_EQ(delimitersFlag.D0(), '\xC2');
  EXPECT_EQ(delimitersFlag.D1(), '\xA7');
  ASSERT_TRUE(delimitersFlag.Set("\xA7").ok());
  EXPECT_EQ(delimitersFlag.String(), "\xA7 ");
}

TEST_F(DigestTest, DigestRuleOfTags) {
  struct Case {
    const char* in;
    const char* plain;
    const char* digest;
  };
  const Case cases[] = {
      {"web", "web", "web"},
      {"checkout", "checkout", "checkout"},
      {"abc", "abc", "abc"},
      {"user123", "user123", "user_"},
      {"Web01", "web01", "w_"},
      {"feature-x", "feature_x", "feature_"},
      {"abcd", "abcd", ""},
      {"cafe", "cafe", ""},
      {"42abc", "42abc", ""},
      {"--a--b--", "a_b_", ""},
      {"", "", ""},
      {"a:b=c", "a_b_c", ""},
      {"page_beef", "page_beef", "pag_"},
      {"\xC3\xA9t\xC3\xA9", "t_", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(digestValue(c.in, false), c.plain);
    EXPECT_EQ(digestValue(c.in, true), c.digest);
  }
  std::string q = "select 1 /* user=user123 */";
  EXPECT_EQ(Digest(q, C | F::digest_tag_values).tags, (std::vector<Tag>{{"user", "user_"}}));
  q = "select 1 /* cafe=1 */";
  EXPECT_TRUE(Digest(q, C | F::digest_tag_names).tags.empty());
}

TEST_F(DigestTest, Verb) {
  const std::pair<const char*, const char*> cases[] = {
      {"select * from t", "select"},
      {"insert into t", "insert"},
      {"update t", "update"},
      {"delete from t", "delete"},
      {"use ks", "use"},
      {"create table t", "create"},
      {"begin batch", "begin"},
      {"(select a)", "select"},
      {"/*!? set x */", ""},
      {"/*!x*/ set", "set"},
      {"/*! set", ""},
      {"select_x y", "select_x"},
      {"_select", ""},
      {"? x", ""},
      {"", ""},
      {"select\x7F", ""},
  };
  for (const auto& [d, v] : cases) EXPECT_EQ(getVerb(d), v) << d;

  std::string q = "SELECT\xC3\xA9 FROM t";
  DigestResult d = Digest(q, C);
  EXPECT_EQ(d.digest, "select\xC3\xA9 from t");
  EXPECT_EQ(d.verb, "");
}

TEST_F(DigestTest, Settings) {
  const std::pair<int64_t, int64_t> lens[] = {
      {-1, 2147483583},        {2048, 2048}, {0, 0}, {2147483584, 2147483583}, {2147483583, 2147483583},
      {INT64_MIN, 2147483583},
  };
  for (const auto& [in, want] : lens) {
    SetMaxDigestLen(in);
    EXPECT_EQ(MaxDigestLen(), want) << in;
  }
  EXPECT_EQ(SqlDigestFlags(0x8 | 0x400 | 0x1000).String(), "ruruz");
  EXPECT_EQ(SqlDigestFlags(0x2 | 0x10 | 0x4000 | 0x200).String(),
            "mysql | ansi_quotes | strip_insert_columns | truncate_multi_stmt");
  EXPECT_EQ(SqlDigestFlags(0x2000 | 0x20000 | 0x40000 | 0x1).String(), "");
  EXPECT_EQ(SqlDigestFlags(0x1FFFE).String(),
            "mysql | pgsql | ruruz | ansi_quotes | strip_select_columns | strip_select_columns_ontruncate | "
            "strip_insert_columns | strip_update_columns | strip_update_columns_ontruncate | "
            "strip_select_tables_always | strip_select_tables_ontruncate | truncate_multi_stmt");
}

TEST_F(DigestTest, TheBufferBehindTheDigestIsLeftAsItWas) {
  std::string q = "SELECT   a  FROM t";
  DigestResult d = Digest(q, C);
  EXPECT_EQ(d.digest, "select a from t");
  EXPECT_EQ(q.size(), 18u);
  EXPECT_EQ(q.substr(15), "M t");
}

TEST_F(DigestTest, CalledAsTheCassandraDecoderCallsIt) {
  // The decoder digests a copy of the statement, adds the Cassandra bit to
  // its own flags and passes no delimiters.
  const std::string text = "BEGIN BATCH INSERT INTO t (a) VALUES (1); UPDATE t SET b = 2 WHERE a = 1; APPLY BATCH";
  const uint32_t startupFlags = F::digest_tag_names | F::collect_comments;
  SetMaxDigestLen(2048);
  std::string copy = text;
  DigestResult d = Digest(copy, startupFlags | F::ruruz);
  EXPECT_EQ(d.digest, "begin batch insert into t (a) values (?); update t set b=? where a=?; apply batch");
  EXPECT_EQ(d.verb, "begin");
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(d.comments, "");
}

}  // namespace
}  // namespace qb::core::digest
