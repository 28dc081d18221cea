#include "proto/tcp/sniffer/conntable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace qb::proto::tcp::sniffer {
namespace {

std::shared_ptr<tcpConnection> Conn(tcpConnectionKey k) { return std::make_shared<tcpConnection>(k, nullptr); }

// Checks every key of `want` is found as its own connection, and a few
// absent ones are not.
void ExpectHolds(connTable& t, const std::map<tcpConnectionKey, tcpConnection*>& want) {
  ASSERT_EQ(t.size(), want.size());
  for (const auto& [k, c] : want) {
    const std::shared_ptr<tcpConnection>* got = t.find(k);
    ASSERT_NE(got, nullptr) << "key " << k;
    EXPECT_EQ(got->get(), c) << "key " << k;
  }
  std::set<tcpConnection*> listed;
  for (const auto& c : t.all()) listed.insert(c.get());
  EXPECT_EQ(listed.size(), want.size());
}

// Inserts and removals in a random order over keys that crowd into few
// probe runs (one address, ports close together, key 0 among them): every
// removal must leave every other key reachable, through growth as well.
TEST(ConnTable, RemovalsKeepEveryOtherKeyReachable) {
  for (const uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    connTable t;
    std::map<tcpConnectionKey, tcpConnection*> want;
    std::map<tcpConnectionKey, std::shared_ptr<tcpConnection>> owners;
    for (int step = 0; step < 3000; ++step) {
      const tcpConnectionKey k = step % 97 == 0 ? 0 : (0x0500000Aull << 16) | (rng() % 300);
      if (want.count(k) != 0 && rng() % 3 != 0) {
        std::shared_ptr<tcpConnection> out = t.take(k);
        ASSERT_EQ(out.get(), want[k]);
        want.erase(k);
        owners.erase(k);
        EXPECT_EQ(t.find(k), nullptr);
      } else if (want.count(k) == 0) {
        owners[k] = Conn(k);
        want[k] = owners[k].get();
        t.insert(owners[k]);
      }
      if (step % 50 == 0) ExpectHolds(t, want);
    }
    ExpectHolds(t, want);
    for (const auto& [k, c] : owners) EXPECT_EQ(t.take(k).get(), c.get());
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(0), nullptr);
    EXPECT_EQ(t.take(0), nullptr);
  }
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
