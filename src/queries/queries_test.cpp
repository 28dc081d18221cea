#include "queries/queries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "runtime/signal.h"
#include "support/log.h"

namespace qb::queries {
namespace {

using api_client::Query;
using namespace std::chrono_literals;

// FakeApi records every batch and answers from a script of failures.
struct FakeApi final : ApiClient {
  api_client::Reply BulkCreate(const std::vector<Query>& queries) override {
    bool fail;
    {
      std::lock_guard<std::mutex> lock(mu);
      fail = !failures.empty() && failures.front();
      if (!failures.empty()) failures.pop_front();
    }
    batches.Send(queries);
    api_client::Reply r;
    if (fail) r.Err = runtime::Error("stub refused");
    return r;
  }
  std::mutex mu;
  std::deque<bool> failures;  // true: the next request fails
  runtime::Chan<std::vector<Query>> batches{64};
};

// ExitStatus waits (bounded) for the uploader's exit to be recorded: it
// calls its quit function just before.
std::string ExitStatus(checkin::Registry& registry) {
  std::string st;
  for (int i = 0; i < 10000; ++i) {
    st = registry.Status("SendDigestsToAPI");
    if (st.rfind("Exited", 0) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  return st;
}

struct Uploader {
  explicit Uploader(DigestQueueConfig cfg = {500, 20000, 0}) {
    queue = NewDigestQueue(
        cfg, api, tick, [this] { ended.Close(); }, registry);
  }
  ~Uploader() {
    tick->Close();
    queue->Close();
    ended.Wait();
  }
  void Queue(uint64_t from, uint64_t count) {
    for (uint64_t id = from; id < from + count; ++id) {
      ASSERT_EQ(queue->QueueQueryDigest({id, 0, "", "select ?"}), QueueStatus::kDigestQueued) << id;
    }
  }
  // Tick fires once and gives the size of the batch it sent.
  size_t Tick() {
    tick->Send(runtime::WallTime{});
    auto b = api->batches.RecvUntil(runtime::SystemClock().Mono() + 10s);
    EXPECT_TRUE(b.ok());
    return b.ok() ? b.value->size() : 0;
  }
  // Settle returns once the uploader has finished its last tick: with room
  // for one tick, the second send waits until the first is taken. Only for
  // an uploader that holds nothing, so that neither tick sends a batch.
  void Settle() {
    tick->Send(runtime::WallTime{});
    tick->Send(runtime::WallTime{});
  }
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<core::polytick::TickChan> tick = std::make_shared<core::polytick::TickChan>(1);
  checkin::Registry registry;
  runtime::Signal ended;
  std::shared_ptr<DigestQueue> queue;
};

TEST(DigestQueue, QueuesEachFamilyOnce) {
  Uploader u({1, 2, 0});
  DigestQueue& q = *u.queue;
  EXPECT_EQ(q.QueueQueryDigest({0, 0, "", "select ?"}), QueueStatus::kDigestNotQueued);
  EXPECT_EQ(q.QueueQueryDigest({1, 0, "", ""}), QueueStatus::kDigestNotQueued);
  EXPECT_EQ(q.QueueQueryDigest({1, 0, "", "select ?"}), QueueStatus::kDigestQueued);
  EXPECT_EQ(q.QueueQueryDigest({1, 0, "", "select ?"}), QueueStatus::kDigestNotQueued);
  // Full queue: not remembered, so the next event queues it once there is room.
  EXPECT_EQ(q.QueueQueryDigest({2, 0, "", "select ?"}), QueueStatus::kDigestQueueFull);
  EXPECT_EQ(u.Tick(), 1u);
  EXPECT_EQ(q.QueueQueryDigest({2, 0, "", "select ?"}), QueueStatus::kDigestQueued);
  EXPECT_EQ(u.Tick(), 1u);
  // LRU of 2 holding 2, 1: a third family evicts 1, which is then queued again.
  EXPECT_EQ(q.QueueQueryDigest({3, 0, "", "select ?"}), QueueStatus::kDigestQueued);
  EXPECT_EQ(u.Tick(), 1u);
  EXPECT_EQ(q.QueueQueryDigest({1, 0, "", "select ?"}), QueueStatus::kDigestQueued);
}

TEST(DigestQueue, Text) {
  Uploader u({500, 20000, 0});
  u.Queue(5, 1);
  u.Queue(7, 1);
  EXPECT_EQ(u.queue->String(), "queue[500]:2 lru[20000]:{7 5}");
}

TEST(DigestUploader, OneBatchPerTickOfTheBatchSize) {
  Uploader u;
  u.Queue(1, 130);
  EXPECT_EQ(u.Tick(), 64u);
  EXPECT_EQ(u.Tick(), 64u);
  EXPECT_EQ(u.Tick(), 2u);
  u.Queue(1000, 200);
  EXPECT_EQ(u.Tick(), 64u);  // a short batch restarted the count of full ones
}

TEST(DigestUploader, DoublesAfterThreeFullBatchesWithABacklog) {
  Uploader u;
  u.Queue(1, 64 * 3 + 200);
  for (size_t want : {64u, 64u, 64u, 128u, 72u}) EXPECT_EQ(u.Tick(), want);
}

TEST(DigestUploader, StaysUntilAFullBatchFindsABacklog) {
  Uploader u;
  u.Queue(1, 64 * 4);
  for (size_t want : {64u, 64u, 64u, 64u}) EXPECT_EQ(u.Tick(), want);
  u.Queue(1000, 200);
  EXPECT_EQ(u.Tick(), 64u);
  EXPECT_EQ(u.Tick(), 128u);
}

TEST(DigestUploader, FailureHalvesOrDropsTheBacklog) {
  {
    Uploader u;
    u.api->failures = {true};
    u.Queue(1, 250);
    EXPECT_EQ(u.Tick(), 64u);
    EXPECT_EQ(u.Tick(), 32u);  // kept, half the size
    EXPECT_EQ(u.queue->QueueQueryDigest({1, 0, "", "select ?"}), QueueStatus::kDigestNotQueued);
  }
  {
    Uploader u;
    u.api->failures = {true};
    u.Queue(1, 251);
    EXPECT_EQ(u.Tick(), 64u);
    u.Settle();
    EXPECT_EQ(u.registry.Status("SendDigestsToAPI"), "Error");
    // Dropped and forgotten: the families queue again; only the new one goes.
    EXPECT_EQ(u.queue->QueueQueryDigest({7, 0, "", "select ?"}), QueueStatus::kDigestQueued);
    EXPECT_EQ(u.Tick(), 1u);
    u.Settle();
    EXPECT_EQ(u.registry.Status("SendDigestsToAPI"), "OK");
  }
  {
    Uploader u;
    u.api->failures = std::deque<bool>(8, true);
    u.Queue(1, 100);
    for (size_t want : {64u, 32u, 16u, 8u, 4u, 2u, 1u, 1u}) EXPECT_EQ(u.Tick(), want);
    EXPECT_EQ(u.Tick(), 1u);
  }
}

TEST(DigestUploader, ObfuscationSendsIdsOnly) {
  Uploader u({500, 20000, 2});
  u.Queue(255, 1);
  u.tick->Send(runtime::WallTime{});
  auto b = u.api->batches.RecvUntil(runtime::SystemClock().Mono() + 10s);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b.value->size(), 1u);
  EXPECT_EQ(api_client::ToJson((*b.value)[0]).dump(), R"({"id":"255","created":0,"type":"","digest":""})");
}

TEST(DigestUploader, EndsOnAClosedTickUnsentOrAClosedQueueWithEverything) {
  {
    Uploader u;
    u.Queue(1, 10);
    u.tick->Close();
    ASSERT_TRUE(u.ended.WaitUntil(runtime::SystemClock().Mono() + 10s));
    EXPECT_EQ(u.api->batches.Len(), 0u);
    EXPECT_EQ(ExitStatus(u.registry), "ExitedOK");
  }
  {
    Uploader u;
    u.Queue(1, 130);
    u.queue->Close();
    EXPECT_EQ(u.Tick(), 130u);
    ASSERT_TRUE(u.ended.WaitUntil(runtime::SystemClock().Mono() + 10s));
    EXPECT_EQ(ExitStatus(u.registry), "ExitedOK");
  }
}

TEST(DigestUploader, Lines) {
  qb::test::LogLines logs;
  Uploader u;
  u.api->failures = {false, true};
  u.Queue(255, 1);
  EXPECT_EQ(u.Tick(), 1u);
  u.Queue(1000, 100);
  EXPECT_EQ(u.Tick(), 64u);
  u.tick->Close();  // the failed batch stays held; the uploader ends unsent
  ASSERT_TRUE(u.ended.WaitUntil(runtime::SystemClock().Mono() + 10s));
  std::string lines = logs.Text();
  EXPECT_NE(lines.find("-> QueryAPI: 00000000000000ff"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Sent 1 Digests to the API without error"), std::string::npos) << lines;
  EXPECT_NE(lines.find("error sending 64 digests to the API: stub refused"), std::string::npos) << lines;
}

}  // namespace
}  // namespace qb::queries
