#include "proto/ruruz/pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace qb::proto::ruruz {
namespace {

// Tagged is a pending state that only says which request it was.
class Tagged final : public pendingState {
 public:
  explicit Tagged(int t) : tag(t) {}
  void getQueryEvents(const CassaConnectionState&, EventList&) override {}
  procResponseAction processResponse(const Reply&, CassaConnectionState&) override {
    return procResponseAction::kForget;
  }
  const int tag;
};

int TagOf(const pendingState* st) { return st ? static_cast<const Tagged*>(st)->tag : -1; }

// The table against a plain model, over stream ids that crowd its probe runs
// (a narrow range, and ids that differ only in their high bits), with
// entries that hold no state among them.
TEST(Pairing, PendingTableKeepsEveryEntryAndTheArrivalOrder) {
  std::vector<uint16_t> ids;
  for (uint16_t i = 0; i < 48; ++i) ids.push_back(i);
  for (uint16_t i = 1; i < 32; ++i) ids.push_back(static_cast<uint16_t>(i << 10));
  ids.push_back(0xFFFF);
  std::mt19937 rng(7);
  PendingMap table;
  std::map<uint16_t, std::pair<int, size_t>> model;  // tag and bytes
  std::deque<uint16_t> order;
  size_t bytes = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint16_t id = ids[rng() % ids.size()];
    const bool present = model.count(id) != 0;
    if (!present && rng() % 3 != 0) {
      const int tag = rng() % 5 == 0 ? -1 : step;
      const size_t n = rng() % 100;
      table.insert(id, tag < 0 ? nullptr : std::make_unique<Tagged>(tag), n);
      model[id] = {tag, n};
      order.push_back(id);
      bytes += n;
    } else {
      std::unique_ptr<pendingState> st;
      ASSERT_EQ(table.take(id, &st), present) << "step " << step;
      if (present) {
        EXPECT_EQ(TagOf(st.get()), model[id].first);
        bytes -= model[id].second;
        model.erase(id);
        order.erase(std::find(order.begin(), order.end(), id));
      }
    }
    ASSERT_EQ(table.size(), model.size());
    ASSERT_EQ(table.bytes(), bytes);
    if (!order.empty()) {
      ASSERT_EQ(table.oldest(), order.front());
    }
    const uint16_t probe = ids[rng() % ids.size()];
    pendingState* st = nullptr;
    ASSERT_EQ(table.find(probe, &st), model.count(probe) != 0);
    if (model.count(probe) != 0) {
      EXPECT_EQ(TagOf(st), model[probe].first);
    }
  }
  std::vector<int> seen, want;
  table.forEach([&](pendingState* st) { seen.push_back(TagOf(st)); });
  for (uint16_t id : order) want.push_back(model[id].first);
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace qb::proto::ruruz
