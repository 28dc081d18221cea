// Throughput of the query digester on realistic CQL statements: statements
// per second (items) and bytes of query text per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace {

using qb::core::digest::Digest;
using qb::core::digest::SqlDigestFlags;

std::vector<std::string> PointQueries() {
  return {
      "SELECT * FROM ks.users WHERE id = 42",
      "SELECT name, email FROM app.accounts WHERE account_id = f47ac10b-58cc-4372-a567-0e02b2c3d479",
      "UPDATE ks.sessions SET last_seen = '2026-12-15 10:00:00', hits = 17 WHERE sid = ?",
      "DELETE FROM ks.carts WHERE user_id = 1234 AND item_id = 5678",
      "SELECT * FROM ks.events WHERE day = '2026-12-15' AND ts > 1765792800000 LIMIT 100",
  };
}

std::vector<std::string> InLists() {
  std::string q = "SELECT * FROM ks.items WHERE id IN (";
  for (int k = 0; k < 200; ++k) q += (k ? ", " : "") + std::to_string(100000 + k * 37);
  q += ")";
  std::string u = "SELECT * FROM ks.users WHERE uid IN (";
  for (int k = 0; k < 50; ++k) u += (k ? ", '" : "'") + std::string("user-") + std::to_string(k) + "'";
  u += ")";
  return {q, u};
}

std::vector<std::string> Batches() {
  std::string b = "BEGIN BATCH ";
  for (int k = 0; k < 20; ++k) {
    b += "INSERT INTO ks.metrics (host, ts, name, value) VALUES ('web-" + std::to_string(k) +
         "', 1765792800000, 'cpu.load', " + std::to_string(k) + ".25); ";
  }
  b += "APPLY BATCH";
  std::string r = "INSERT INTO ks.t (a, b, c) VALUES ";
  for (int k = 0; k < 50; ++k) r += (k ? ", (" : "(") + std::to_string(k) + ", 'x" + std::to_string(k) + "', null)";
  return {b, r};
}

std::vector<std::string> Commented() {
  return {
      "/* app=web controller=users action=show */ SELECT * FROM ks.users WHERE id = 42",
      "SELECT * FROM ks.orders WHERE customer = 17 /* app=shop env=prod request_id=af31c9 */",
      "-- nightly report\nSELECT count(*) FROM ks.events WHERE day = '2026-12-14'",
  };
}

void Run(benchmark::State& state, const std::vector<std::string>& corpus, uint32_t flags) {
  std::string buf;
  buf.reserve(1 << 16);
  int64_t bytes = 0, items = 0;
  for (auto _ : state) {
    for (const std::string& q : corpus) {
      buf.assign(q);  // Digest works in place, as the decoder's copy does
      auto d = Digest(buf, flags);
      benchmark::DoNotOptimize(d.digest.data());
      bytes += static_cast<int64_t>(q.size());
      ++items;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(items);
}

constexpr uint32_t kCassandra = SqlDigestFlags::ruruz;
constexpr uint32_t kWithComments = SqlDigestFlags::ruruz | SqlDigestFlags::collect_comments;

void BM_PointQueries(benchmark::State& s) { Run(s, PointQueries(), kCassandra); }
void BM_InLists(benchmark::State& s) { Run(s, InLists(), kCassandra); }
void BM_Batches(benchmark::State& s) { Run(s, Batches(), kCassandra); }
void BM_Commented(benchmark::State& s) { Run(s, Commented(), kWithComments); }

BENCHMARK(BM_PointQueries);
BENCHMARK(BM_InLists);
BENCHMARK(BM_Batches);
BENCHMARK(BM_Commented);

}  // namespace

BENCHMARK_MAIN();
