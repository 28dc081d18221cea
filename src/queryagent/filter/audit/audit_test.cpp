#include "queryagent/filter/audit/audit.h"

#include <gtest/gtest.h>

#include "queryagent/filter/audit_first/audit_first.h"
#include "queryagent/filter/filter_testing.h"

namespace qb::queryagent::filter::audit {
namespace {

using testing::At;
using testing::FakeEvent;
using testing::kT0;

TEST(AuditFilter, OneAuditSampleAFamilyASecond) {
  auto made = New("secret_tbl");
  ASSERT_TRUE(made.ok());
  FilterPtr f = *made;
  FakeEvent ev;
  ev.queryID = 77;
  ev.text = "SELECT * FROM secret_tbl WHERE k = ?";
  EXPECT_EQ(f->Check(At(kT0), ev, 0), Result(0x0E));
  EXPECT_EQ(f->Check(At(kT0), ev, 0x02), Result(0x1E));
  // Audited for good, whatever its later texts.
  ev.text = "SELECT 1";
  EXPECT_EQ(f->Check(At(kT0 + 1), ev, 0), Result(0x0E));
  FakeEvent other;
  other.queryID = 78;
  other.text = "SELECT 1";
  EXPECT_EQ(f->Check(At(kT0 + 1), other, 0x02), Result(0x02));
  other.text = "\xff\xfe secret_tbl";  // invalid UTF-8 still matches around it
  EXPECT_EQ(f->Check(At(kT0 + 1), other, 0), Result(0x0E));
}

TEST(AuditFilter, BadPattern) {
  auto made = New("(");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message().rfind("Invalid audit pattern: missing )", 0), 0u) << made.error().message();
}

TEST(AuditFirst, PairAuditedAfterAnHourUnseen) {
  struct Case {
    std::vector<int64_t> later;  // sightings after the first at kT0
    uint8_t last_result;
  };
  for (const Case& c : std::vector<Case>{{{3599}, 0x00}, {{3600}, 0x0E}, {{1800, 3600, 5400, 7200}, 0x00}}) {
    FilterPtr f = audit_first::New(7500);
    FakeEvent ev;
    ev.queryID = 255;
    ev.user = "app";
    ASSERT_EQ(f->Check(At(kT0), ev, 0), Result(0x0E));
    Result r;
    for (int64_t dt : c.later) r = f->Check(At(kT0 + dt), ev, 0);
    EXPECT_EQ(r, Result(c.last_result)) << c.later.back();
  }
  // The user is part of the pair.
  FilterPtr f = audit_first::New(7500);
  FakeEvent a;
  a.queryID = 255;
  a.user = "app";
  FakeEvent b = a;
  b.user = "admin";
  EXPECT_EQ(f->Check(At(kT0), a, 0), Result(0x0E));
  EXPECT_EQ(f->Check(At(kT0), b, 0), Result(0x0E));
  EXPECT_EQ(f->Check(At(kT0 + 1), a, 0), Result(0));
}

// Each pair keeps its own key, however the pairs interleave: one family by
// several users, and families whose ids differ by a multiple of 64 by one
// user, each new at the first sighting and seen at the second.
TEST(AuditFirst, InterleavedPairsKeepTheirOwnKeys) {
  FilterPtr f = audit_first::New(7500);
  std::vector<FakeEvent> pairs(5);
  const std::pair<uint64_t, const char*> ids[] = {
      {255, "app"}, {255 + 64, "app"}, {255, "ops"}, {255 + 128, "app"}, {255, "a-user-name-longer-than-sso"}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    pairs[i].queryID = ids[i].first;
    pairs[i].user = ids[i].second;
  }
  for (const FakeEvent& ev : pairs) EXPECT_EQ(f->Check(At(kT0), ev, 0), Result(0x0E)) << ev.queryID << ev.user;
  for (const FakeEvent& ev : pairs) EXPECT_EQ(f->Check(At(kT0 + 1), ev, 0), Result(0)) << ev.queryID << ev.user;
  FakeEvent fresh = pairs[0];
  fresh.user = "app2";
  EXPECT_EQ(f->Check(At(kT0 + 2), fresh, 0), Result(0x0E));
}

}  // namespace
}  // namespace qb::queryagent::filter::audit
