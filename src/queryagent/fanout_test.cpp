#include "queryagent/fanout.h"

#include <gtest/gtest.h>

#include <thread>

#include "proto/query/query_event_testing.h"
#include "support/log.h"

namespace qb::queryagent {
namespace {

using qb::test::LogLines;

using proto::query::EventQueue;
using proto::query::QueryEventPtr;
using proto::query::testing::FakeEvent;

QueryEventPtr Ev(uint64_t id) {
  auto e = std::make_shared<FakeEvent>();
  e->queryID = id;
  return e;
}

// Drain reads a queue to its close and gives the ids in order.
std::vector<uint64_t> Drain(EventQueue& ch) {
  std::vector<uint64_t> ids;
  while (auto e = ch.Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

std::vector<uint64_t> Iota(uint64_t n) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FanOut, DroppingOutputSkipsWhileFull) {
  LogLines log;
  auto in = std::make_shared<EventQueue>(4096);
  auto outs = FanOut(in, 1024, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  for (uint64_t i = 0; i < 2000; ++i) in->Send(Ev(i));
  in->Close();
  EXPECT_EQ(Drain(*outs[0]), Iota(2000));
  EXPECT_EQ(Drain(*outs[1]), Iota(1024));
  EXPECT_EQ(CountOf(log.Text(), "Fanout did not write to channel!"), 976u);
}

TEST(FanOut, TwoWaitingOutputsHoldEachOtherUp) {
  auto in = std::make_shared<EventQueue>(4096);
  auto outs = FanOut(in, 1024, 2, 0);
  for (uint64_t i = 0; i < 2000; ++i) in->Send(Ev(i));
  for (uint64_t i = 0; i < 1025; ++i) ASSERT_EQ((*outs[0]->Recv())->QueryID(), i);
  // The 1025th event waits for room in the stalled output before the 1026th
  // can be read from the input.
  EXPECT_EQ(outs[1]->Len(), 1024u);
  EXPECT_EQ(outs[0]->TryRecv().status, runtime::RecvStatus::kEmpty);
  ASSERT_EQ((*outs[1]->Recv())->QueryID(), 0u);
  EXPECT_EQ((*outs[0]->Recv())->QueryID(), 1025u);
  in->Close();
  std::vector<uint64_t> rest1;
  std::thread t([&] { rest1 = Drain(*outs[1]); });
  std::vector<uint64_t> rest0 = Drain(*outs[0]);
  t.join();
  EXPECT_EQ(rest0.size(), 2000u - 1026);
  EXPECT_EQ(rest1.size(), 1999u);
}

TEST(FanOut, QueuedEventsReachEveryOutputBeforeTheyClose) {
  auto in = std::make_shared<EventQueue>(1024);
  for (uint64_t i = 0; i < 100; ++i) in->Send(Ev(i));
  in->Close();
  auto outs = FanOut(in, 1024, 1, 2);
  ASSERT_EQ(outs.size(), 3u);
  for (auto& out : outs) EXPECT_EQ(Drain(*out), Iota(100));
}

TEST(FanOut, OneWaitingOutputForwards) {
  auto in = std::make_shared<EventQueue>(8);
  auto outs = FanOut(in, 2, 1, 0);
  ASSERT_EQ(outs.size(), 1u);
  std::thread writer([&] {
    for (uint64_t i = 0; i < 50; ++i) in->Send(Ev(i));
    in->Close();
  });
  EXPECT_EQ(Drain(*outs[0]), Iota(50));
  writer.join();
  EXPECT_TRUE(outs[0]->IsClosed());
}

// The metrics loop's output waits for room, so it gets every event while
// the samples loop's output, not read, keeps only what it had room for.
TEST(FanOutToLoops, MetricsOutputWaitsAndSamplesOutputDrops) {
  LogLines log;
  auto in = std::make_shared<EventQueue>(64);
  for (uint64_t i = 0; i < 10; ++i) in->Send(Ev(i));
  in->Close();
  QueryEventFan fan = FanOutToLoops(in, 4, false);
  EXPECT_EQ(Drain(*fan.metrics), Iota(10));
  EXPECT_EQ(Drain(*fan.samples), Iota(4));
}

// With block-fanout the samples loop's output waits too: a reader that
// falls behind a one-slot output still gets every event.
TEST(FanOutToLoops, BlockFanoutMakesTheSamplesOutputWait) {
  auto in = std::make_shared<EventQueue>(1024);
  for (uint64_t i = 0; i < 1000; ++i) in->Send(Ev(i));
  in->Close();
  QueryEventFan fan = FanOutToLoops(in, 1, true);
  std::vector<uint64_t> samples;
  std::thread reader([&] { samples = Drain(*fan.samples); });
  EXPECT_EQ(Drain(*fan.metrics), Iota(1000));
  reader.join();
  EXPECT_EQ(samples, Iota(1000));
}

}  // namespace
}  // namespace qb::queryagent
