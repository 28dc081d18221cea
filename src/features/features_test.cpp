#include "features/features.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/stderr.h"

namespace qb::features {
namespace {

using api_client::AgentFeature;
using api_client::ApiResponse;
using api_client::Reply;
using core::ts::Ts;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

Reply OkReply() {
  Reply r;
  r.Response = ApiResponse{200, "200 OK", {}};
  return r;
}

// FakeApi records every publish; `during` runs inside the request.
class FakeApi : public ApiClient {
 public:
  Reply PublishFeatures(uint64_t host, std::string_view agent, const std::vector<AgentFeature>& features) override {
    {
      std::lock_guard<std::mutex> g(mu);
      hosts.push_back(host);
      agents.emplace_back(agent);
      published.push_back(features);
    }
    if (during) during();
    return reply;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return published.size();
  }

  std::mutex mu;
  std::vector<uint64_t> hosts;
  std::vector<std::string> agents;
  std::vector<std::vector<AgentFeature>> published;
  Reply reply = OkReply();
  std::function<void()> during;
};

bool OnOtherTask(std::function<void()> fn) {
  auto done = std::make_shared<runtime::Signal>();
  runtime::Go("probe", [fn = std::move(fn), done] {
    fn();
    done->Close();
  });
  return done->WaitUntil(runtime::SystemClock().Mono() + 5s);
}

const AgentFeature* Find(const std::vector<AgentFeature>& list, const std::string& name) {
  for (const auto& f : list) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Fixture: a table on a fake clock, and Snapshot, which publishes through a
// fresh loop state when something changed (and says nothing otherwise).
class FeaturesTest : public ::testing::Test {
 protected:
  // Publishing writes an INFO line; tests that read those lines raise the level.
  void SetUp() override { log::SetLevel(log::kWarn); }
  void TearDown() override { log::SetLevel(log::kInfo); }

  std::optional<std::vector<AgentFeature>> Snapshot() {
    auto api = std::make_shared<FakeApi>();
    Publisher p(table, "agent", 1, api);
    p.Check(core::ts::Now(clock) + kFirstCheck);
    if (api->published.empty()) return std::nullopt;
    return api->published.back();
  }
  AgentFeature Record(const std::string& name) {
    auto snap = Snapshot();
    EXPECT_TRUE(snap.has_value()) << "nothing changed";
    if (!snap) return {};
    const AgentFeature* f = Find(*snap, name);
    EXPECT_NE(f, nullptr);
    return f ? *f : AgentFeature{};
  }

  runtime::FakeClock clock;
  Table table{clock};
};

TEST(ServiceStateNames, StatesAndSeverities) {
  const char* states[] = {"?",
                          "Uninitialized",
                          "Unsupported",
                          "Disabled",
                          "Initializing",
                          "Cancelled",
                          "Ok",
                          "SetupRequired",
                          "TemporaryFailure",
                          "Failed",
                          "?"};
  for (uint8_t v = 0; v <= 10; ++v) EXPECT_EQ(ServiceState(v).String(), states[v]) << +v;
  EXPECT_EQ(ServiceState(255).String(), "?");
  const char* severities[] = {"?", "info", "warn", "error", "?"};
  for (uint8_t v = 0; v <= 4; ++v) EXPECT_EQ(ServiceStateSeverity(v).String(), severities[v]) << +v;
  const ServiceStateSeverity defaults[] = {
      kDefaultSeverity, kInfo, kInfo, kInfo, kInfo, kInfo, kInfo, kWarn, kWarn, kError, kDefaultSeverity};
  for (uint8_t v = 0; v <= 10; ++v) EXPECT_EQ(DefaultSeverity(v), defaults[v]) << +v;
}

TEST_F(FeaturesTest, RegisterPublishesUninitializedWithoutSeverity) {
  table.Register("Query Metrics", "On-host query metrics");
  AgentFeature f = Record("Query Metrics");
  EXPECT_EQ(f.Description, "On-host query metrics");
  EXPECT_EQ(f.State, "Uninitialized");
  EXPECT_EQ(f.Severity, "?");
  EXPECT_EQ(f.StateExtra, "");
  EXPECT_THAT(f.Attributes, IsEmpty());
  EXPECT_EQ(f.Ts, core::ts::Now(clock));
  EXPECT_EQ(Snapshot(), std::nullopt);
}

TEST_F(FeaturesTest, InvalidStatesRaiseAndChangeNothing) {
  auto f = table.Register("f", "");
  f->SetStateExtra(kFailed, kWarn, "kept");
  ASSERT_TRUE(Snapshot());
  struct Case {
    uint8_t state;
    uint8_t severity;
  };
  const Case bad[] = {{0, 0}, {1, 0}, {10, 0}, {255, 0}, {6, 4}, {2, 255}};
  for (const Case& c : bad) {
    try {
      f->SetStateExtra(c.state, c.severity, "x");
      ADD_FAILURE() << "no fault for " << +c.state << "/" << +c.severity;
    } catch (const runtime::Fault& e) {
      EXPECT_STREQ(e.what(), "invalid state");
    }
    EXPECT_THROW(f->SetStateIf(kFailed, c.state, c.severity, ""), runtime::Fault);
    EXPECT_THROW(f->SetStateIfNot(kOk, c.state, c.severity, ""), runtime::Fault);
  }
  EXPECT_THROW(f->SetState(kUninitialized), runtime::Fault);
  EXPECT_THROW(f->OverrideOkState(0, 0, ""), runtime::Fault);
  EXPECT_THROW(f->OverrideOkState(10, 0, ""), runtime::Fault);
  EXPECT_THROW(f->OverrideOkState(kDisabled, 4, ""), runtime::Fault);
  try {
    f->SetAttribute("", "v");
    ADD_FAILURE() << "no fault for a blank attribute";
  } catch (const runtime::Fault& e) {
    EXPECT_STREQ(e.what(), "blank attributes not allowed");
  }
  EXPECT_EQ(Snapshot(), std::nullopt);
  f->SetAttribute("k", "v");  // something else to publish
  AgentFeature r = Record("f");
  EXPECT_EQ(r.State, "Failed");
  EXPECT_EQ(r.Severity, "warn");
  EXPECT_EQ(r.StateExtra, "kept");
}

TEST_F(FeaturesTest, OkClearsTheTextUnlessOverridden) {
  auto f = table.Register("f", "");
  f->SetStateExtra(kTemporaryFailure, kDefaultSeverity, "pipe down");
  AgentFeature r = Record("f");
  EXPECT_EQ(r.State, "TemporaryFailure");
  EXPECT_EQ(r.Severity, "warn");
  EXPECT_EQ(r.StateExtra, "pipe down");

  f->SetStateExtra(kOk, kDefaultSeverity, "ignored");
  r = Record("f");
  EXPECT_EQ(r.State, "Ok");
  EXPECT_EQ(r.Severity, "info");
  EXPECT_EQ(r.StateExtra, "");

  // The override applies from the next "Ok" on, and changes nothing now.
  f->OverrideOkState(kDisabled, kDefaultSeverity, "sampling disabled");
  EXPECT_EQ(Snapshot(), std::nullopt);
  f->SetState(kFailed);
  f->SetState(kOk);
  r = Record("f");
  EXPECT_EQ(r.State, "Disabled");
  EXPECT_EQ(r.Severity, "info");
  EXPECT_EQ(r.StateExtra, "sampling disabled");

  // State 1 removes the override.
  f->OverrideOkState(kUninitialized, kDefaultSeverity, "");
  f->SetState(kOk);
  r = Record("f");
  EXPECT_EQ(r.State, "Ok");
  EXPECT_EQ(r.StateExtra, "");
}

TEST_F(FeaturesTest, SameStateAndSeverityKeepsTheTextButMovesTheTime) {
  auto f = table.Register("f", "");
  f->SetStateExtra(kSetupRequired, kDefaultSeverity, "first");
  ASSERT_TRUE(Snapshot());
  clock.Advance(30s);
  f->SetStateExtra(kSetupRequired, kWarn, "second");
  EXPECT_EQ(Snapshot(), std::nullopt);  // not a change
  table.Register("other", "");
  AgentFeature r = Record("f");
  EXPECT_EQ(r.StateExtra, "first");
  EXPECT_EQ(r.Ts, core::ts::Now(clock));

  // Another severity is a change; SetState brings an empty text.
  f->SetStateExtra(kSetupRequired, kError, "third");
  r = Record("f");
  EXPECT_EQ(r.Severity, "error");
  EXPECT_EQ(r.StateExtra, "third");
  f->SetState(kSetupRequired);
  r = Record("f");
  EXPECT_EQ(r.Severity, "warn");
  EXPECT_EQ(r.StateExtra, "");
}

TEST_F(FeaturesTest, ConditionalSetters) {
  struct Case {
    bool if_not;
    ServiceState current;
    std::string want;  // state after the call, starting from "Initializing"
  };
  const Case cases[] = {
      {false, kInitializing, "Failed"},
      {false, kOk, "Initializing"},
      {true, kInitializing, "Initializing"},
      {true, kOk, "Failed"},
  };
  for (const Case& c : cases) {
    auto f = table.Register("f", "");
    f->SetState(kInitializing);
    Snapshot();
    if (c.if_not) {
      f->SetStateIfNot(c.current, kFailed, kDefaultSeverity, "why");
    } else {
      f->SetStateIf(c.current, kFailed, kDefaultSeverity, "why");
    }
    auto snap = Snapshot();
    std::string state = snap ? Find(*snap, "f")->State : "Initializing";
    EXPECT_EQ(state, c.want) << c.if_not << " " << int(c.current);
  }
}

TEST_F(FeaturesTest, Attributes) {
  auto f = table.Register("f", "");
  Snapshot();
  // The first attribute makes the map, even with an empty value.
  f->SetAttribute("device", "");
  AgentFeature r = Record("f");
  ASSERT_EQ(r.Attributes.size(), 1u);
  EXPECT_EQ(r.Attributes.at("device"), "");
  // Once the map exists, an absent name counts as an empty value.
  f->SetAttribute("absent", "");
  EXPECT_EQ(Snapshot(), std::nullopt);
  clock.Advance(10s);
  f->SetAttribute("device", "eth0");
  r = Record("f");
  EXPECT_EQ(r.Attributes.at("device"), "eth0");
  EXPECT_EQ(r.Ts, core::ts::Now(clock));
  f->SetAttribute("device", "eth0");
  EXPECT_EQ(Snapshot(), std::nullopt);
}

// FakeState keeps the subscriber that MirrorCheckin installs.
class FakeState : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  [[noreturn]] void Exit(std::exception_ptr fault) override { std::rethrow_exception(fault); }
  std::string Get() override { return "OK"; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(checkin::Subscriber cb) override { cb_ = std::move(cb); }
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

  checkin::Subscriber cb_;

 private:
  std::string name_ = "fake";
};

TEST_F(FeaturesTest, MirrorCheckinMapsEveryStatus) {
  struct Case {
    std::string status;
    std::string state;
    std::string severity;
    std::string extra;
  };
  const Case cases[] = {
      {"OK", "Ok", "info", ""},
      {"Warn", "TemporaryFailure", "warn", ""},
      {"Error", "TemporaryFailure", "warn", ""},
      {"Exited", "Failed", "error", ""},
      {"Started", "Initializing", "info", ""},
      {"Timeout", "TemporaryFailure", "warn", "timeout"},
      {"ExitedOK", "Cancelled", "info", ""},
      {"ExitedWarn", "Failed", "error", ""},
      {"Unfinished", "TemporaryFailure", "warn", "incorrect or missing db credentials"},
  };
  for (const Case& c : cases) {
    auto f = table.Register("f", "");
    f->SetStateExtra(kUnsupported, kError, "before");  // differs from every mapped state
    Snapshot();
    FakeState st;
    f->MirrorCheckin(st);
    ASSERT_TRUE(st.cb_);
    EXPECT_EQ(Snapshot(), std::nullopt) << "the current status is applied";
    st.cb_(c.status);
    AgentFeature r = Record("f");
    EXPECT_EQ(r.State, c.state) << c.status;
    EXPECT_EQ(r.Severity, c.severity) << c.status;
    EXPECT_EQ(r.StateExtra, c.extra) << c.status;
  }

  auto f = table.Register("f", "");
  Snapshot();
  FakeState st;
  f->MirrorCheckin(st);
  qb::test::CaptureStderr captured_stderr;
  st.cb_("Sleeping");
  std::string out = captured_stderr.Stop();
  EXPECT_THAT(out, HasSubstr("[WARN] MirrorCheckin: unknown checkin state Sleeping\n"));
  EXPECT_EQ(Snapshot(), std::nullopt);
}

TEST_F(FeaturesTest, MirrorFollowsARealCheckinState) {
  checkin::Registry reg(clock);
  auto st = reg.Start("Pcap");
  auto f = table.Register("Query Metrics", "On-host query metrics");
  f->SetState(kInitializing);
  f->MirrorCheckin(*st);
  Snapshot();
  st->Error("");
  EXPECT_EQ(Record("Query Metrics").State, "TemporaryFailure");
  st->Ok();
  EXPECT_EQ(Record("Query Metrics").State, "Ok");
  st->Exit();
  EXPECT_EQ(Record("Query Metrics").State, "Cancelled");
}

// Loop timing: ticks are whole seconds from the moment the loop state is made.
class PublisherTest : public FeaturesTest {
 protected:
  void SetUp() override {
    FeaturesTest::SetUp();
    a = table.Register("a", "A");
    b = table.Register("b", "B");
    start = core::ts::Now(clock);
  }
  // Runs the checks at start+from .. start+to and returns the seconds
  // (relative to start) at which a publish was made.
  std::vector<Ts> Ticks(Publisher& p, Ts from, Ts to) {
    std::vector<Ts> at;
    for (Ts t = from; t <= to; ++t) {
      size_t before = api->Count();
      p.Check(start + t);
      if (api->Count() != before) at.push_back(t);
    }
    return at;
  }

  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<Feature> a, b;
  Ts start = 0;
};

TEST_F(PublisherTest, FirstPublishAfter15sCarriesEveryFeature) {
  Publisher p(table, "qb-ruruz-query", 77, api);
  EXPECT_EQ(Ticks(p, 0, 20), std::vector<Ts>{15});
  ASSERT_EQ(api->published.size(), 1u);
  EXPECT_EQ(api->hosts[0], 77u);
  EXPECT_EQ(api->agents[0], "qb-ruruz-query");
  EXPECT_EQ(api->published[0].size(), 2u);
  EXPECT_NE(Find(api->published[0], "a"), nullptr);
  EXPECT_NE(Find(api->published[0], "b"), nullptr);
}

TEST_F(PublisherTest, ChangeWithinAnIntervalGoesOutAtItsEnd) {
  Publisher p(table, "agent", 1, api);
  ASSERT_EQ(Ticks(p, 15, 15), std::vector<Ts>{15});
  EXPECT_THAT(Ticks(p, 16, 20), IsEmpty());
  a->SetState(kOk);
  EXPECT_EQ(Ticks(p, 21, 40), std::vector<Ts>{30});
  EXPECT_EQ(api->published.back().size(), 2u);  // every feature, not only the change
}

TEST_F(PublisherTest, ChangeAfterAnEmptyCheckSettlesFor3s) {
  Publisher p(table, "agent", 1, api);
  ASSERT_EQ(Ticks(p, 15, 30), std::vector<Ts>{15});  // the check at 30 found nothing
  EXPECT_THAT(Ticks(p, 31, 34), IsEmpty());          // checked every tick, nothing changed
  a->SetState(kOk);
  // Seen at 35, published at the first tick 3 s later.
  EXPECT_THAT(Ticks(p, 35, 37), IsEmpty());
  b->SetState(kOk);
  EXPECT_EQ(Ticks(p, 38, 52), std::vector<Ts>{38});
  EXPECT_EQ(Find(api->published.back(), "a")->State, "Ok");
  EXPECT_EQ(Find(api->published.back(), "b")->State, "Ok");
}

TEST_F(PublisherTest, OnlyStateSeverityTextAndAttributesCount) {
  Publisher p(table, "agent", 1, api);
  ASSERT_EQ(Ticks(p, 15, 15), std::vector<Ts>{15});
  log::SetLevel(log::kInfo);
  a->SetState(kFailed);
  b->SetState(kFailed);
  qb::test::CaptureStderr captured_stderr;
  ASSERT_EQ(Ticks(p, 16, 30), std::vector<Ts>{30});
  std::string all = captured_stderr.Stop();
  EXPECT_THAT(all, HasSubstr("features.SendLoop: []api_client.AgentFeature{"));

  // b's time alone moves; a gains an attribute: only a is a change, and
  // both are published.
  clock.Advance(20s);
  b->SetStateExtra(kFailed, kDefaultSeverity, "ignored");
  a->SetAttribute("k", "v\"q");
  qb::test::CaptureStderr captured_changed;
  ASSERT_EQ(Ticks(p, 31, 45), std::vector<Ts>{45});
  std::string changed = captured_changed.Stop();
  EXPECT_THAT(changed, HasSubstr("features.SendLoop changed: []api_client.AgentFeature{api_client.AgentFeature{"
                                 "Name:\"a\", Description:\"A\", State:\"Failed\", Severity:\"error\", "
                                 "StateExtra:\"\", Attributes:map[string]string{\"k\":\"v\\\"q\"}, Ts:0x"));
  EXPECT_THAT(changed, Not(HasSubstr("Name:\"b\"")));
  ASSERT_EQ(api->published.back().size(), 2u);
  EXPECT_EQ(Find(api->published.back(), "b")->Ts, core::ts::Now(clock));

  // A change undone before the check publishes nothing.
  a->SetState(kOk);
  a->SetState(kFailed);
  EXPECT_THAT(Ticks(p, 46, 60), IsEmpty());
}

TEST_F(PublisherTest, FailedPublishIsRetried37sLater) {
  Publisher p(table, "agent", 1, api);
  api->reply.Err = runtime::Error("HTTP Status Code: 503 Service Unavailable [sending 120 bytes]");
  qb::test::CaptureStderr captured_stderr;
  ASSERT_EQ(Ticks(p, 0, 15), std::vector<Ts>{15});
  std::string out = captured_stderr.Stop();
  EXPECT_THAT(out, HasSubstr("SendLoop error: HTTP Status Code: 503"));
  api->reply = OkReply();
  EXPECT_EQ(Ticks(p, 16, 60), std::vector<Ts>{52});
  EXPECT_EQ(api->published[1].size(), 2u);
  // The retry succeeded: nothing differs any more.
  EXPECT_THAT(Ticks(p, 61, 120), IsEmpty());
}

TEST_F(PublisherTest, WithoutAClientNothingCountsAsPublished) {
  log::SetLevel(log::kInfo);
  Publisher p(table, "agent", 1, nullptr);
  qb::test::CaptureStderr captured_stderr;
  p.Check(start + 15);
  a->SetState(kOk);
  p.Check(start + 30);
  std::string out = captured_stderr.Stop();
  // Both lines list every feature: nothing was remembered as published.
  size_t first = out.find("features.SendLoop: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("features.SendLoop: ", first + 1), std::string::npos);
  EXPECT_EQ(out.find("changed:"), std::string::npos);
}

TEST_F(PublisherTest, SendLoopRunsUntilTheTicksClose) {
  core::polytick::TickChan ticks(64);
  for (Ts t = 0; t < 40; ++t) ticks.Send(core::ts::Time(start + t) + 500ms);
  ticks.Close();
  table.SendLoop("agent", 9, api, ticks);
  EXPECT_EQ(api->published.size(), 1u);  // at 15; nothing changed after
}

TEST_F(PublisherTest, NoFeatureLockDuringThePublish) {
  Publisher p(table, "agent", 1, api);
  bool set = false;
  api->during = [&] { set = OnOtherTask([&] { a->SetState(kFailed); }); };
  p.Check(start + 15);
  EXPECT_TRUE(set);
}

// A subscriber runs under its State's lock and takes the feature lock, while
// the loop takes the feature lock and the check-in states their own: with the
// order kept, concurrent reporting, setting and publishing always finish.
TEST_F(PublisherTest, ConcurrentMirroringSettingAndPublishing) {
  checkin::Registry reg(clock);
  auto st = reg.Start("Pcap");
  a->MirrorCheckin(*st);
  api->during = [&] { (void)reg.Status("Pcap"); };
  constexpr int kRounds = 2000;
  runtime::WaitGroup wg;
  wg.Add(3);
  runtime::Go("reporter", [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2) {
        st->Ok();
      } else {
        st->Warn("");
      }
    }
    wg.Done();
  });
  runtime::Go("setter", [&] {
    for (int i = 0; i < kRounds; ++i) {
      b->SetStateExtra(i % 2 ? kOk : kFailed, kDefaultSeverity, "x");
      a->SetAttribute("i", std::to_string(i % 3));
    }
    wg.Done();
  });
  qb::test::CaptureStderr captured_stderr;
  runtime::Go("loop", [&] {
    Publisher p(table, "agent", 1, api);
    for (Ts t = 0; t < kRounds; ++t) p.Check(start + 15 + t * 15);
    wg.Done();
  });
  auto done = std::make_shared<runtime::Signal>();
  runtime::Go("waiter", [&wg, done] {
    wg.Wait();
    done->Close();
  });
  bool finished = done->WaitUntil(runtime::SystemClock().Mono() + 30s);
  captured_stderr.Stop();
  ASSERT_TRUE(finished) << "deadlock";
  st->Exit();
}

}  // namespace
}  // namespace qb::features
