#include "snifferagent/run.h"

#include <gtest/gtest.h>

#include "checkin/checkin.h"
#include "proto/query/query_event_testing.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/fault.h"

namespace qb::snifferagent {
namespace {

using namespace std::chrono_literals;

// UploadsNothing stands for the web API; the uploader never ticks here.
class UploadsNothing final : public queries::ApiClient {
 public:
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

// The ticker's clock outlives the test: its task may still be starting when
// the test ends.
runtime::FakeClock& LoopTickerClock() {
  static auto* clock = new runtime::FakeClock();
  return *clock;
}

TEST(SamplesLoop, ChecksInAnExitWhenItEndsAndWhenItFaults) {
  for (const bool faults : {false, true}) {
    SCOPED_TRACE(faults ? "faults" : "ends");
    SamplesLoopIO io;
    io.ticker = core::polytick::New(1s, 1s, LoopTickerClock());
    io.events = std::make_shared<proto::query::EventQueue>(4);
    io.outcomes = std::make_shared<dbagent::StateQueue>(4);
    io.quit = std::make_shared<runtime::Signal>();
    io.digests = {500, 20000, 0};
    io.digestApi = std::make_shared<UploadsNothing>();
    auto ev = std::make_shared<proto::query::testing::FakeEvent>();
    ev->queryID = 255;
    ev->digest = "select a from t where id = ?";
    io.events->Send(ev);
    io.events->Close();
    // The outcome of a new family has nowhere to go: the loop faults.
    if (faults) io.outcomes->Close();
    // A stopped ticker ends the digest uploader at once, so that the loop's
    // end does not wait for the last batch.
    io.ticker->Stop();

    if (faults) {
      EXPECT_THROW(SamplesLoop(io), runtime::QueueClosed);
      // The supervisor's restart would subscribe anew, which ends the
      // faulted loop's subscription and with it its uploader.
      io.ticker->Subscribe("DigestQueue")->Unsubscribe();
    } else {
      SamplesLoop(io);
    }
    // "Exited" after "Started" is stored as "ExitedOK".
    EXPECT_EQ(checkin::Default().Status("SampleStats"), "ExitedOK");
    EXPECT_EQ(io.quit->IsClosed(), !faults);
  }
}

}  // namespace
}  // namespace qb::snifferagent
