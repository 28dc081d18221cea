// Messages longer than the stream-length limit, through the capture layer
// with the decoder's handlers, in every capture mode: such a message is lost
// whole and counted once, and the bytes of it that arrive after the drop are
// never read as frames, so that every exchange after it is decoded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/sniffer_testing.h"
#include "runtime/signal.h"
#include "support/log.h"

namespace qb::proto::ruruz {
namespace {

namespace snt = tcp::sniffer::testing;
using tcp::sniffer::CapSyncMode;
using namespace testing;  // NOLINT(google-build-using-namespace): the wire builders of this namespace's tests

constexpr size_t kFollowing = 20;

snt::Bytes AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// AnInsert is a QUERY frame of exactly `size` bytes on `stream`.
std::string AnInsert(uint16_t stream, size_t size) {
  const std::string head = "INSERT INTO shop.orders (id, note) VALUES (17, '";
  const std::string tail = "')";
  const size_t overhead = Request(stream, kOpQuery, QueryBody(head + tail)).size();
  return Request(stream, kOpQuery, QueryBody(head + std::string(size - overhead, 'n') + tail));
}

// ANote is a Rows RESULT frame of exactly `size` bytes on `stream`: one row
// of one long text.
std::string ANote(uint16_t stream, size_t size) {
  const size_t overhead = Response(stream, kOpResult, RowsNoMetadata(1) + LongStr("")).size();
  return Response(stream, kOpResult, RowsNoMetadata(1) + LongStr(std::string(size - overhead, 'r')));
}

constexpr const char* kLongAnswered = "SELECT note FROM shop.orders WHERE id = 17";

std::string FollowingText(size_t i) { return "SELECT v FROM shop.orders WHERE id = " + std::to_string(i); }

struct LongMessage {
  const char* name;
  bool isRequest;       // a long QUERY, else a long answer to a short one
  size_t frameBytes;    // the long message's whole frame
  size_t segmentBytes;  // how its sender sends it
  // The first following QUERY goes in the long QUERY's last segment,
  // before either is answered.
  bool pipelined = false;
};

// Conversation is the connection's segments: the handshake, the exchange
// with the long message, then kFollowing exchanges of a short QUERY and its
// Void RESULT.
std::vector<snt::Segment> Conversation(const LongMessage& m) {
  snt::Conversation c;
  std::vector<snt::Segment> segs = c.Handshake();
  const std::string first = Request(2, kOpQuery, QueryBody(FollowingText(0)));
  if (!m.isRequest) segs.push_back(c.FromClient(AsBytes(Request(1, kOpQuery, QueryBody(kLongAnswered)))));
  const std::string big = m.isRequest ? AnInsert(1, m.frameBytes) : ANote(1, m.frameBytes);
  for (size_t at = 0; at < big.size(); at += m.segmentBytes) {
    std::string piece = big.substr(at, m.segmentBytes);
    if (m.pipelined && at + m.segmentBytes >= big.size()) piece += first;
    segs.push_back(m.isRequest ? c.FromClient(AsBytes(piece)) : c.FromServer(AsBytes(piece)));
  }
  if (m.isRequest) segs.push_back(c.FromServer(AsBytes(Response(1, kOpResult, VoidBody()))));
  for (size_t i = 0; i < kFollowing; ++i) {
    if (i > 0 || !m.pipelined) segs.push_back(c.FromClient(AsBytes(Request(2, kOpQuery, QueryBody(FollowingText(i))))));
    segs.push_back(c.FromServer(AsBytes(Response(2, kOpResult, VoidBody()))));
  }
  return segs;
}

class LongMessages : public ::testing::TestWithParam<CapSyncMode> {};

TEST_P(LongMessages, AreLostAloneAndCountedOnce) {
  const LongMessage cases[] = {
      {"a QUERY of 2,000 bytes in 1-byte segments", true, 2000, 1},
      {"a QUERY of 60,009 bytes in 401 segments of 150 bytes", true, 60009, 150},
      {"a QUERY of 2,000 bytes in 1-byte segments, the next QUERY in the last", true, 2000, 1, true},
      {"a RESULT of 2,000 bytes in 1-byte segments", false, 2000, 1},
  };
  for (const LongMessage& m : cases) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(tcp::sniffer::StreamLengthLimit(), 400);
    std::vector<snt::ScriptedGenerator::Step> steps = snt::Steps(snt::Frames(Conversation(m)));
    runtime::Signal allSent;
    steps.back().before = [&] { allSent.Close(); };

    query::EventQueue events(query::kQueryEventsCapacity);
    qb::test::LogFileCapture log;
    auto sh = std::make_shared<snt::ScriptedGenerator::Shared>();
    auto made = tcp::sniffer::NewSnifferOver(
        std::make_unique<snt::ScriptedGenerator>(std::move(steps), true, sh),
        snt::Device(std::string("limit-") + std::string(tcp::sniffer::CapSyncModeName(GetParam())), {"10.0.0.5:9042"}),
        {}, connectionHandlerFactory(&events));
    ASSERT_TRUE(made.ok());
    std::shared_ptr<tcp::sniffer::TcpConnectionSniffer> s = *made;
    s->reportIncompletePayload = true;
    s->syncMode = GetParam();
    std::thread run([s] { s->Run(10); });

    // Every exchange after the long message gives its event, and the QUERY
    // whose answer was lost gives one without it; once the last has come,
    // the loss before it has been counted.
    std::vector<std::string> want;
    if (!m.isRequest) want.emplace_back(kLongAnswered);
    for (size_t i = 0; i < kFollowing; ++i) want.push_back(FollowingText(i));
    const runtime::MonoTime deadline = runtime::SystemClock().Mono() + std::chrono::seconds(10);
    std::vector<std::string> texts;
    while (texts.size() < want.size()) {
      auto e = events.RecvUntil(deadline);
      if (!e.ok()) break;
      texts.push_back((*e.value)->Text());
    }
    EXPECT_TRUE(allSent.WaitUntil(deadline));
    auto st = s->GetPacketStats();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->StreamLimitLosses, 1u);
    tcp::sniffer::nukeAllSniffers();
    run.join();
    events.Close();
    for (auto e = events.Recv(); e; e = events.Recv()) texts.push_back((*e)->Text());

    EXPECT_EQ(texts, want);
    const std::string logged = log.Since();
    // Bytes of the lost message read as though a frame began there mostly
    // make no header: a corrupt frame, told at DEBUG.
    EXPECT_EQ(logged.find("corrupt frame"), std::string::npos);
    const std::string told = std::string(m.isRequest ? "a request" : "a response") +
                             " needed more than the stream-length limit of 400 segments and was dropped";
    const size_t first = logged.find(told);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(logged.find(told, first + 1), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LongMessages,
                         ::testing::Values(CapSyncMode::kModeSync, CapSyncMode::kModeAsync, CapSyncMode::kModeAuto),
                         [](const ::testing::TestParamInfo<CapSyncMode>& p) {
                           return std::string(tcp::sniffer::CapSyncModeName(p.param));
                         });

}  // namespace
}  // namespace qb::proto::ruruz
