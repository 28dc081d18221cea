#include "signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "runtime/chan.h"
#include "runtime/fault.h"
#include "runtime/go.h"

namespace qb::signals {
namespace {

using namespace std::chrono_literals;

bool Installed(int sig) {
  struct sigaction now = {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler != SIG_DFL;
}

// The registration is process-wide, so one test covers its whole life.
TEST(HandleStandardSignals, DeliversEachSignalOnItsTaskAndRefusesASecondCall) {
  EXPECT_EQ(Signal{SIGINT}.String(), "interrupt");
  EXPECT_EQ(Signal{SIGTERM}.String(), "terminated");

  auto seen = std::make_shared<runtime::Chan<std::string>>(4);
  runtime::Go("signals", [seen] { HandleStandardSignals([seen](const Signal& s) { seen->Send(s.String()); }); });
  for (int i = 0; i < 500 && !(Installed(SIGINT) && Installed(SIGTERM)); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Installed(SIGINT) && Installed(SIGTERM));

  try {
    HandleStandardSignals([](const Signal&) {});
    ADD_FAILURE() << "a second call returned";
  } catch (const runtime::Fault& f) {
    EXPECT_STREQ(f.what(), "HandleStandardSignals called twice");
  }

  ::raise(SIGTERM);
  auto got = seen->RecvUntil(runtime::SystemClock().Mono() + 10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "terminated");
  ::raise(SIGINT);
  got = seen->RecvUntil(runtime::SystemClock().Mono() + 10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, "interrupt");
}

}  // namespace
}  // namespace qb::signals
