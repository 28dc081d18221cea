// Inputs a client controls completely: deep nesting, long runs of groups and
// random bytes, with and without the length limit.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::core::digest {
namespace {

using F = SqlDigestFlags;
constexpr uint32_t NL = F::ruruz | F::no_length_limit;

class DigestRobustTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMaxDigestLen(-1); }
  void TearDown() override {
    SetMaxDigestLen(-1);
    SetCollapsibleIdPrefix({});
    SetStopwords({});
  }
};

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; ++k) out += s;
  return out;
}

std::string Nested(size_t n) { return Repeat("(select ", n) + "1" + Repeat(")", n); }

TEST_F(DigestRobustTest, NestedSubSelectsWithinTheBound) {
  // Past the bound a "(select" is a plain group, which digests to the same
  // bytes while everything fits.
  for (size_t n : {1u, 2u, 3u, 100u, 1024u, 1025u, 2000u}) {
    SCOPED_TRACE(n);
    std::string q = Nested(n);
    DigestResult d = Digest(q, NL);
    EXPECT_EQ(d.digest, Repeat("(select ", n - 1) + "(select ?" + Repeat(")", n));
    EXPECT_FALSE(d.truncated);
  }
}

TEST_F(DigestRobustTest, NestingBeyondTheBoundFinishesOnATaskThread) {
  const uint64_t before = internal::WriteAheadCount();
  size_t len = 0;
  runtime::Signal done;
  runtime::Go("digest-deep", [&] {
    std::string q = Nested(100000);
    len = Digest(q, NL).digest.size();
    done.Close();
  });
  done.Wait();
  EXPECT_GT(len, 0u);
  EXPECT_EQ(internal::WriteAheadCount(), before);
}

TEST_F(DigestRobustTest, NestedInListsFinish) {
  std::string q = Repeat("select a from t where x in (", 5000) + "1" + Repeat(")", 5000);
  std::string d(Digest(q, NL).digest);
  EXPECT_EQ(d.substr(0, 56), "select a from t where x in (select a from t where x in (");
  EXPECT_EQ(d.substr(d.size() - 4), "))))");
  // Within the bound every level digests as a sub-select.
  q = Repeat("select a from t where x in (", 3) + "1" + Repeat(")", 3);
  EXPECT_EQ(Digest(q, NL).digest, Repeat("select a from t where x in (", 3) + "?" + Repeat(")", 3));
}

TEST_F(DigestRobustTest, LongRunOfDistinctGroups) {
  // Distinct groups never repeat, so the back-search finds nothing; its bound
  // keeps the cost linear. The words use letters that are no hex digits and
  // cannot spell a literal word ("null" needs an l).
  static constexpr std::string_view kLetters = "ghijkmnopqrstuvwxyz";
  std::string q = "select ";
  for (size_t k = 0; q.size() < 320 * 1024; ++k) {
    std::string w;
    for (size_t v = k;; v /= kLetters.size()) {
      w.push_back(kLetters[v % kLetters.size()]);
      if (v < kLetters.size()) break;
    }
    q += "(" + w + ")";
  }
  const std::string text = q;
  DigestResult d = Digest(q, NL);
  EXPECT_TRUE(d.digest == text) << "digest of " << d.digest.size() << " bytes";
}

TEST_F(DigestRobustTest, LongRepeatedRowsAndLists) {
  std::string q = "INSERT INTO t (a, b) VALUES " + Repeat("(1, 'x'), ", 20000) + "(2, 'y')";
  EXPECT_EQ(Digest(q, NL).digest, "insert into t (a, b) values (?)");
  q = "SELECT * FROM t WHERE k IN (" + Repeat("123, ", 50000) + "4)";
  EXPECT_EQ(Digest(q, NL).digest, "select * from t where k in (?)");
  q = "select * from t where (a, b) in (" + Repeat("(1, 2), ", 50000) + "(1, 2))";
  EXPECT_EQ(Digest(q, NL).digest, "select * from t where (a, b) in ((?, ?), (?, ?))");
  q = Repeat("select 1; ", 5000);
  std::string d(Digest(q, NL | F::truncate_multi_stmt).digest);
  EXPECT_EQ(d, "select ?;...");
}

// Random texts over the bytes and words the rules react to.
std::string RandomText(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {
      " ",
      "\t",
      "\n",
      "'",
      "\"",
      "`",
      "\\",
      "/",
      "*",
      "-",
      "#",
      ";",
      "(",
      ")",
      "[",
      "]",
      "{",
      "}",
      ",",
      ".",
      "=",
      "<",
      ">",
      "!",
      ":",
      "?",
      "$",
      "_",
      "0",
      "1",
      "9",
      "a",
      "f",
      "x",
      "X",
      "e",
      "E",
      "n",
      "N",
      "b",
      "+",
      "%",
      "\xA0",
      "\xC3",
      std::string(1, '\0'),
      "select",
      "SELECT",
      "in (",
      "in(",
      "values (",
      "value(",
      "field (",
      "null",
      "true",
      "false",
      "(select ",
      "/*",
      "*/",
      "/*!40101 ",
      "--",
      "//",
      "0x",
      "0b",
      "e'",
      "$$",
      "$a$",
      "start_replication ",
      "slot",
      "from",
      "where",
      "join",
      "set",
      "insert",
      "update",
      "explain",
      "replace",
      "order",
      "limit",
      "array[",
      "app=web",
      "a=b",
      "f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "1.5e3",
      "_ab12",
  };
  std::uniform_int_distribution<size_t> count(0, 40), pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), mode(0, 9);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) {
    if (mode(rng) == 0) {
      s.push_back(static_cast<char>(byte(rng)));  // any byte at all
    } else {
      s += kPieces[pick(rng)];
    }
  }
  return s;
}

TEST_F(DigestRobustTest, RandomInputsStayInsideTheWorkingLength) {
  std::mt19937_64 rng(20261215);
  const uint64_t before = internal::WriteAheadCount();
  std::uniform_int_distribution<int> maxPick(0, 80);
  std::uniform_int_distribution<uint32_t> flagPick(0, 0x7FFFF);
  for (int iter = 0; iter < 50000; ++iter) {
    const std::string text = RandomText(rng);
    const int mp = maxPick(rng);
    const int64_t m = mp > 72 ? -1 : mp;  // 0, 1 to 72, or no practical limit
    const uint32_t flags = flagPick(rng);
    if (iter % 7 == 0) {
      SetCollapsibleIdPrefix({"tmp_", "Se"});
      SetStopwords({"from"});
    } else {
      SetCollapsibleIdPrefix({});
      SetStopwords({});
    }
    SetMaxDigestLen(m);
    std::string q = text;
    DigestResult d = Digest(q, flags);
    ASSERT_EQ(q.size(), text.size());
    ASSERT_LE(d.digest.size(), text.size());

    // Nothing at or beyond E is read or written: the text cut at E digests
    // the same, and the bytes behind E stay as they were.
    const int64_t mm = MaxDigestLen();
    const int64_t n = static_cast<int64_t>(text.size());
    if ((flags & F::no_length_limit) == 0 && n > mm) {
      const size_t e = static_cast<size_t>(std::min<int64_t>(n, mm + 63));
      std::string cut = text.substr(0, e);
      DigestResult dc = Digest(cut, flags);
      ASSERT_EQ(std::string(dc.digest), std::string(d.digest)) << "text: " << text << " max " << mm;
      ASSERT_EQ(dc.truncated, d.truncated);
      ASSERT_EQ(dc.tags, d.tags);
      ASSERT_EQ(dc.comments, d.comments);
      ASSERT_EQ(q.substr(e), text.substr(e));
    }
  }
  EXPECT_EQ(internal::WriteAheadCount(), before);
}

}  // namespace
}  // namespace qb::core::digest
