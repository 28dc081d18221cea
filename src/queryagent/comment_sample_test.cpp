#include "queryagent/comment_sample.h"

#include <gtest/gtest.h>

#include "core/digest/digest.h"

namespace qb::queryagent {
namespace {

using core::digest::Digest;
using core::digest::SqlDigestFlags;

class CommentSampleTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(SetCommentPattern("").ok()); }

  // The comment text Digest returns for a statement when comments are kept.
  static std::string Comments(std::string text) {
    return Digest(text, SqlDigestFlags::ruruz | SqlDigestFlags::collect_comments).comments;
  }
};

TEST_F(CommentSampleTest, OffLeavesTheTextAlone) {
  ASSERT_TRUE(SetCommentPattern("").ok());
  std::string s = "select 1 /* app=shop */";
  EXPECT_FALSE(ApplyCommentsToSample(s, Comments(s)));
  EXPECT_EQ(s, "select 1 /* app=shop */");
  EXPECT_FALSE(ApplyCommentsToSample(s, ""));
  EXPECT_EQ(s, "select 1 /* app=shop */");
}

TEST_F(CommentSampleTest, StarKeepsTheWholeCommentText) {
  ASSERT_TRUE(SetCommentPattern("*").ok());
  std::string s = "select 1 /* app=shop */";
  const std::string c = Comments(s);
  EXPECT_TRUE(ApplyCommentsToSample(s, c));
  EXPECT_EQ(s, c);
  EXPECT_EQ(s, "/*  app=shop */");

  s = "select 1";
  EXPECT_TRUE(ApplyCommentsToSample(s, Comments(s)));
  EXPECT_EQ(s, "");
}

TEST_F(CommentSampleTest, PatternMatchIsWrapped) {
  struct Case {
    const char* pattern;
    const char* statement;
    const char* sample;
  };
  const Case cases[] = {
      {R"(app=\w+)", "select 1 /* app=shop */", "/* app=shop */"},
      // A match that is already a whole comment is used as it is.
      {R"(/\*.*\*/)", "select 1 /* app=shop */", "/*  app=shop */"},
      {R"(/\*\s+app)", "select 1 /* app=shop */", "/*  app */"},
      {R"(shop \*/)", "select 1 /* app=shop */", "/* shop */"},
      // Leftmost-first, as a backtracking matcher prefers alternatives.
      {R"(a|app=shop)", "select 1 /* app=shop */", "/* a */"},
      // No match, or an empty one, gives the empty text.
      {R"(user=\w+)", "select 1 /* app=shop */", ""},
      {R"(x*)", "select 1 /* app=shop */", ""},
      {R"(app=\w+)", "select 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(SetCommentPattern(c.pattern).ok());
    std::string s = c.statement;
    EXPECT_TRUE(ApplyCommentsToSample(s, Comments(s)));
    EXPECT_EQ(s, c.sample);
  }
}

TEST_F(CommentSampleTest, EmptySampleTextStaysUndecided) {
  for (const char* p : {"*", R"(app=\w+)"}) {
    ASSERT_TRUE(SetCommentPattern(p).ok());
    std::string s;
    EXPECT_FALSE(ApplyCommentsToSample(s, "/*  app=shop */"));
    EXPECT_EQ(s, "");
  }
}

TEST_F(CommentSampleTest, EachStatementOfABatchUsesItsOwnComments) {
  ASSERT_TRUE(SetCommentPattern(R"(app=\w+)").ok());
  std::string a = "INSERT INTO t (a) VALUES (1) /* app=web */";
  std::string b = "UPDATE t SET b = 2 WHERE a = 1";
  EXPECT_TRUE(ApplyCommentsToSample(a, Comments(a)));
  EXPECT_TRUE(ApplyCommentsToSample(b, Comments(b)));
  EXPECT_EQ(a, "/* app=web */");
  EXPECT_EQ(b, "");
}

TEST_F(CommentSampleTest, BadPatternIsRefusedAndKeepsTheSettings) {
  ASSERT_TRUE(SetCommentPattern(R"(app=\w+)").ok());
  runtime::Status st = SetCommentPattern("(a");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "missing ): (a");
  // RE2 has no back-references.
  EXPECT_FALSE(SetCommentPattern(R"((a)\1)").ok());
  std::string s = "x";
  EXPECT_TRUE(ApplyCommentsToSample(s, "/*  app=shop */"));
  EXPECT_EQ(s, "/* app=shop */");
}

}  // namespace
}  // namespace qb::queryagent
