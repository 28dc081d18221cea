#include "proto/ruruz/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/ident/ident.h"
#include "proto/ruruz/conn_testing.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tcp::sniffer::DecoderResponse;

std::string Q(uint16_t stream, std::string_view text) { return Request(stream, kOpQuery, QueryBody(text)); }

TEST(Pairing, SavesTheStartOfACutFrameAndResumesThere) {
  Conn c;
  std::string third = Q(3, "SELECT c FROM t");
  EXPECT_EQ(c.Req(Q(1, "SELECT a FROM t") + Q(2, "SELECT b FROM t") + third.substr(0, 5)),
            DecoderResponse::kKeepBuffering);
  EXPECT_EQ(c.Pending(), 2u);
  EXPECT_EQ(c.handler.reqOffset.packetIx, 0u);
  EXPECT_GT(c.handler.reqOffset.packetOffset, 0u);
  EXPECT_EQ(c.Req(third.substr(5)), DecoderResponse::kConsumed);
  EXPECT_EQ(c.Pending(), 3u);
  EXPECT_EQ(c.req.Packets(), 0u);
  EXPECT_EQ(c.handler.reqOffset, (tcp::sniffer::Offset{0, 0}));
}

TEST(Pairing, ACorruptFrameAbandonsTheRestButKeepsPendingRequests) {
  Conn c;
  EXPECT_EQ(c.Req(Q(1, "SELECT a FROM t") + Frame(0x05, 0, 2, kOpQuery, "") + Q(3, "SELECT b FROM t")),
            DecoderResponse::kConsumed);
  EXPECT_EQ(c.Pending(), 1u);
  EXPECT_EQ(c.req.Packets(), 0u);
  EXPECT_EQ(c.Rsp(Response(1, kOpResult, VoidBody()), At(milliseconds(3))), DecoderResponse::kConsumed);
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Duration(), milliseconds(3));
}

TEST(Pairing, StreamReuseFinishesThePendingRequest) {
  Conn c;
  c.Req(Q(5, "SELECT a FROM t"));
  c.Req(Q(5, "SELECT b FROM t"), At(milliseconds(1)));
  auto first = c.Taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Text(), "SELECT a FROM t");
  EXPECT_EQ(first[0]->Duration(), nanoseconds(1000));
  EXPECT_EQ(first[0]->Error(), "");
  c.Rsp(Response(5, kOpError, ErrorBody(0x2200)), At(milliseconds(3)));
  auto second = c.Taken();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->Text(), "SELECT b FROM t");
  EXPECT_EQ(second[0]->Error(), "2200");
  EXPECT_EQ(second[0]->Duration(), milliseconds(2));
}

TEST(Pairing, ResponsesOnlyReachTheirOwnStream) {
  Conn c;
  c.Req(Q(5, "SELECT a FROM t"));
  c.Rsp(Response(9, kOpResult, VoidBody()));
  EXPECT_TRUE(c.Taken().empty());
  c.Rsp(Response(5, kOpEvent, "whatever"));
  EXPECT_EQ(c.Pending(), 1u);
  EXPECT_TRUE(c.Taken().empty());
  // An EVENT and the RESULT in one write.
  c.Rsp(Response(0xFFFF, kOpEvent, "x") + Response(5, kOpResult, RowsNoMetadata(4)));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->AffectedRows(), 4u);
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(Pairing, IncompletePayloadSignals) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t") + Q(2, "SELECT b FROM t"));
  std::string cut = Q(3, "SELECT c FROM t");
  c.Req(cut.substr(0, 4));
  EXPECT_EQ(c.handler.OnRequest(At(), nullptr), DecoderResponse::kConsumed);
  EXPECT_TRUE(c.Taken().empty());
  EXPECT_EQ(c.handler.reqOffset, (tcp::sniffer::Offset{0, 0}));
  EXPECT_EQ(c.Pending(), 2u);
  EXPECT_EQ(c.handler.OnResponse(At(), nullptr), DecoderResponse::kConsumed);
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 2u);
  for (const auto& e : evs) EXPECT_EQ(e->Duration(), nanoseconds(1000));
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(Pairing, TooManyPendingRequestsEndTheOldestAsUnanswered) {
  Conn c;
  const size_t extra = 3;
  std::vector<query::QueryEventPtr> ended;
  for (size_t i = 0; i < kMaxPendingRequests + extra; ++i) {
    c.Req(Q(static_cast<uint16_t>(i), "SELECT " + std::to_string(i) + " FROM t"));
    for (auto& e : c.Taken()) ended.push_back(std::move(e));
  }
  EXPECT_EQ(c.Pending(), kMaxPendingRequests);
  ASSERT_EQ(ended.size(), extra);
  for (size_t i = 0; i < extra; ++i) {
    EXPECT_EQ(ended[i]->Text(), "SELECT " + std::to_string(i) + " FROM t");
    EXPECT_EQ(ended[i]->Duration(), nanoseconds(1000));  // as when no response came
  }
  // The answer of an ended request finds nothing; the others still pair.
  c.Rsp(Response(0, kOpResult, VoidBody()));
  EXPECT_TRUE(c.Taken().empty());
  c.Rsp(Response(extra, kOpResult, RowsNoMetadata(2)));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->AffectedRows(), 2u);
  EXPECT_EQ(c.Pending(), kMaxPendingRequests - 1);
}

TEST(Pairing, PendingBodiesAreBoundedInBytes) {
  Conn c;
  const std::string filler(3u << 20, 'x');
  const size_t fit = kMaxPendingBytes / (filler.size() + 30);
  std::vector<query::QueryEventPtr> ended;
  for (size_t i = 0; i < fit + 2; ++i) {
    // Answered requests free their share: stream 1000 never counts twice.
    c.Req(Q(1000, "SELECT 1 FROM t"));
    c.Rsp(Response(1000, kOpResult, VoidBody()));
    c.Req(Q(static_cast<uint16_t>(i), "SELECT '" + filler + "' FROM t"));
    for (auto& e : c.Taken()) {
      if (e->Text() != "SELECT 1 FROM t") ended.push_back(std::move(e));
    }
  }
  EXPECT_EQ(c.Pending(), fit);
  EXPECT_EQ(ended.size(), 2u);
}

// Requests are read into bodies of their own: one read into the thread's
// response frame would take that frame's room, a long response's, into its
// pending state, where the bound counts only its size.
TEST(Frames, RequestsLeaveTheResponseFramesRoomInPlace) {
  Conn c;
  c.Rsp(Response(0x7000, kOpResult, std::string(60 << 10, 'r')));  // answers nothing
  const size_t room = ResponseFrame().frame.body.capacity();
  ASSERT_GE(room, size_t{60} << 10);
  c.Req(Q(1, "SELECT a FROM t"));
  c.Req(Request(2, kOpExecute, ExecuteBody("unknown id", {"v"})));
  c.Req(Request(3, kOpBatch, U8(1) + U16(1) + U8(0) + LongStr("SELECT b FROM t") + U16(0) + U16(1) + U8(0)));
  EXPECT_EQ(c.Pending(), 3u);
  EXPECT_EQ(ResponseFrame().frame.body.capacity(), room);
}

// The thread's response frame keeps no more room than the trimming bound
// (64 KiB) once a frame is done with, however its read ended: a compressed
// body is decoded into the frame before it can fail, up to the 256 MiB a
// header may declare.
TEST(Frames, EveryWayOutOfAResponseTrimsTheThreadsFrame) {
  struct Case {
    const char* name;
    std::string response;
  };
  const Case cases[] = {
      {"long body, handled", Response(0x7000, kOpResult, std::string(100 << 10, 'r'))},
      {"lz4 claiming 1 MiB, undecodable",
       Response(0x7000, kOpResult, I32(1 << 20) + std::string(8 << 10, '\xff'), kFlagCompressed)},
      {"long body, warnings unreadable",
       Response(0x7000, kOpResult, U16(0xFFFF) + std::string(100 << 10, 'w'), kFlagWarning)},
  };
  for (const Case& k : cases) {
    ResponseFrame().frame.body.Release();  // nothing of the case before
    Conn c;
    c.Rsp(k.response);
    EXPECT_LE(ResponseFrame().frame.body.capacity(), size_t{64} << 10) << k.name;
  }
}

TEST(Pairing, OriginIsTakenOnce) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t"));
  EXPECT_EQ(c.handler.origin, "10.0.0.7:50000");
  c.handler.origin = "kept";
  c.Req(Q(2, "SELECT a FROM t"));
  EXPECT_EQ(c.handler.origin, "kept");
}

TEST(Pairing, StaleOffsetsAreResetNotUsed) {
  Conn c;
  c.handler.reqOffset = {3, 0};
  EXPECT_EQ(c.Req(Q(1, "SELECT a FROM t")), DecoderResponse::kConsumed);
  EXPECT_EQ(c.Pending(), 1u);
  // OnClear drops both saved positions with the sniffer's packets.
  std::string cut = Q(2, "SELECT b FROM t");
  EXPECT_EQ(c.Req(cut.substr(0, 20)), DecoderResponse::kKeepBuffering);
  c.handler.OnClear();
  EXPECT_EQ(c.handler.reqOffset, (tcp::sniffer::Offset{0, 0}));
}

// The sniffer drops a cut frame's first bytes (at the stream-length limit, or
// behind a gap): the rest of it, however it comes, is no frame start, and the
// frame after it is read. After a restart, bytes at the same sequence
// numbers belong to another stream and are read afresh.
TEST(Pairing, TheRestOfAFrameWhoseStartWasDroppedIsSkipped) {
  const std::string lost = Q(1, "INSERT INTO t (k, v) VALUES (1, '" + std::string(200, 'v') + "')");
  const std::string rest = lost.substr(40);
  const std::string next = Q(2, "SELECT b FROM t");
  struct Case {
    const char* name;
    std::vector<std::string> segments;  // what comes after the drop
    bool restart;
  };
  const Case cases[] = {
      {"the rest and the next frame in one segment", {rest + next}, false},
      {"the rest in three segments, the next frame in the last",
       {rest.substr(0, 1), rest.substr(1, 60), rest.substr(61) + next},
       false},
      {"the rest ending with its segment", {rest.substr(0, 100), rest.substr(100), next}, false},
      {"a restart, then another stream's frame", {next}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    ASSERT_EQ(c.Req(lost.substr(0, 40)), DecoderResponse::kKeepBuffering);
    c.req.Drop();
    EXPECT_EQ(c.handler.OnRequest(At(), nullptr), DecoderResponse::kConsumed);
    if (k.restart) c.handler.OnClear();
    for (const std::string& seg : k.segments) EXPECT_EQ(c.Req(seg), DecoderResponse::kConsumed);
    EXPECT_EQ(c.req.Packets(), 0u);
    c.Rsp(Response(2, kOpResult, VoidBody()), At(milliseconds(1)));
    auto evs = c.Taken();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Text(), "SELECT b FROM t");
  }
}

TEST(Pairing, AClosedQueueStillStopsTheHandler) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t"));
  c.events.Close();
  EXPECT_THROW(c.Rsp(Response(1, kOpResult, VoidBody())), runtime::QueueClosed);
}

TEST(Events, FieldsOfAQueryEvent) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t WHERE k = 1"), At());
  c.Rsp(Response(1, kOpResult, U16(2) + Str("w1") + Str("w2") + RowsGlobal("k1", 3), kFlagWarning),
        At(milliseconds(2)));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  const query::QueryEvent& e = *evs[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Origin(), "10.0.0.7:50000");
  EXPECT_EQ(e.Database(), "k1");
  EXPECT_EQ(e.Digest(), "select a from t where k=?");
  EXPECT_EQ(e.QueryID(), core::ident::IDFromString("select a from t where k=?"));
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Text(), "SELECT a FROM t WHERE k = 1");
  EXPECT_EQ(e.Timestamp(), At());
  EXPECT_EQ(e.Duration(), milliseconds(2));
  EXPECT_EQ(e.AffectedRows(), 3u);
  EXPECT_EQ(e.Warnings(), 2u);
  EXPECT_EQ(e.User(), "");
  EXPECT_EQ(e.ApplicationName(), "");
  EXPECT_EQ(e.ConnectionId(), "");
  EXPECT_EQ(e.ExaminedRows(), 0u);
  EXPECT_EQ(e.LockTime(), runtime::Duration{});
  EXPECT_FALSE(e.BadIndexFlag() || e.NoIndexFlag() || e.IsCursorOp() || e.IsBlacklisted() || e.SlowQueryFlag());
  EXPECT_FALSE(e.TextIsEmpty());
}

// Events come from a pool and go back when their last reader lets go, on
// whatever thread: none may be filled again while anyone still holds it, a
// weak reference included.
TEST(Events, PooledEventsStayIntactWhileHeld) {
  auto make = [](uint64_t i) {
    QueryEvent::Fields f;
    f.query = i;
    f.text = "SELECT " + std::to_string(i) + " FROM a_table_with_a_long_name";
    f.digest = std::string(i % 3 == 0 ? 70000 : 40, 'd');
    return NewEvent(std::move(f));
  };
  auto intact = [](const query::QueryEvent& e) {
    return e.Text() == "SELECT " + std::to_string(e.QueryID()) + " FROM a_table_with_a_long_name" &&
           e.Digest().size() == (e.QueryID() % 3 == 0 ? 70000u : 40u);
  };
  query::EventQueue q(64);
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (auto e = q.Recv()) {
      if (!intact(**e)) broken.fetch_add(1);
    }
  });
  std::vector<query::QueryEventPtr> kept;
  for (uint64_t i = 1; i <= 5000; ++i) {
    auto e = make(i);
    if (i % 50 == 0) kept.push_back(e);
    q.Send(std::move(e));
  }
  q.Close();
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  for (const auto& e : kept) EXPECT_TRUE(intact(*e)) << e->QueryID();

  std::weak_ptr<const query::QueryEvent> weak = make(7);
  EXPECT_TRUE(weak.expired());
  for (uint64_t i = 1; i <= 100; ++i) EXPECT_TRUE(intact(*make(i)));
  EXPECT_TRUE(weak.expired());
}

// A decoding thread takes the free slots for itself; when it ends, those it
// did not hand out are there for the other threads again.
TEST(Events, TheSlotsOfAThreadThatEndsAreHandedOutAgain) {
  std::set<const void*> ours;
  {
    std::vector<query::QueryEventPtr> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(NewEvent({}));
      ours.insert(held.back().get());
    }
  }
  // This thread takes every free slot, ours among them, and uses one.
  std::thread([] { PooledEvent e; }).join();
  std::thread([&] {
    // More slots than the pool keeps free, so that all of those it keeps
    // are among them.
    std::vector<query::QueryEventPtr> taken;
    for (int i = 0; i < 5000; ++i) {
      taken.push_back(NewEvent({}));
      ours.erase(taken.back().get());
    }
  }).join();
  EXPECT_TRUE(ours.empty()) << ours.size() << " slots were not handed out again";
}

// A slot is filled in place: nothing of the event it held before may show
// through in the next one, whatever that one leaves unset.
TEST(Events, APooledEventStartsFromDefaults) {
  std::vector<query::QueryEventPtr> full;
  for (int i = 0; i < 100; ++i) {
    QueryEvent::Fields f;
    f.query = 1;
    f.origin = f.user = f.db = f.action = f.verb = f.text = f.digest = f.errcode = f.textEmptyReason = "set";
    f.timestamp = At();
    f.duration = milliseconds(1);
    f.tags = {{"a", "b"}};
    f.rowCount = f.textLength = 9;
    f.warnings = 2;
    f.blacklist = f.truncated = true;
    full.push_back(NewEvent(std::move(f)));
  }
  full.clear();
  // More slots than the pool keeps free, so that the ones let go above are
  // among them.
  const std::string fresh = QueryEvent().String();
  std::vector<query::QueryEventPtr> taken;
  for (int i = 0; i < 5000; ++i) {
    PooledEvent e;
    taken.push_back(std::move(e).Finish());
    const auto& ev = static_cast<const QueryEvent&>(*taken.back());
    ASSERT_EQ(ev.String(), fresh) << i;
    ASSERT_EQ(ev.TextLength(), 0u) << i;
  }
}

// A slot that comes back gives back the room of every long string and of a
// long tag list: a user of MiBs from one login would otherwise stay in the
// slot through every later fill that copies a short one over it.
TEST(Events, APooledSlotKeepsNoLongRoom) {
  using F = QueryEvent::Fields;
  const std::pair<const char*, std::string F::*> strings[] = {
      {"origin", &F::origin}, {"user", &F::user},       {"db", &F::db},
      {"action", &F::action}, {"verb", &F::verb},       {"text", &F::text},
      {"digest", &F::digest}, {"errcode", &F::errcode}, {"textEmptyReason", &F::textEmptyReason}};
  constexpr size_t kKept = size_t{64} << 10;
  const std::string longText(kKept + 1, 'u');
  {
    std::vector<query::QueryEventPtr> held;
    for (int i = 0; i < 8; ++i) {
      PooledEvent e;
      for (const auto& [name, field] : strings) e.fields().*field = longText;  // copied, as EventFields does
      e.fields().tags.reserve(kKept / sizeof(Tag) + 1);
      held.push_back(std::move(e).Finish());
    }
  }
  // More slots than the pool keeps free, so that the ones let go above are
  // among them.
  std::vector<query::QueryEventPtr> taken;
  for (int i = 0; i < 5000; ++i) {
    PooledEvent e;
    for (const auto& [name, field] : strings) ASSERT_LE((e.fields().*field).capacity(), kKept) << name << " " << i;
    ASSERT_LE(e.fields().tags.capacity() * sizeof(Tag), kKept) << "tags " << i;
    taken.push_back(std::move(e).Finish());
  }
}

TEST(Events, SlowQueriesAndLatencies) {
  struct Case {
    runtime::Duration d;
    runtime::Duration want;
    bool slow;
  };
  const Case cases[] = {
      {nanoseconds(100000000), nanoseconds(100000000), false},
      {nanoseconds(100000001), nanoseconds(100000001), true},
      {nanoseconds(1500000000), nanoseconds(1500000000), true},
      {nanoseconds(400), nanoseconds(1000), false},
  };
  for (const Case& k : cases) {
    Conn c;
    c.Req(Q(1, "SELECT a FROM t"), At());
    c.Rsp(Response(1, kOpResult, VoidBody()), At(k.d));
    auto evs = c.Taken();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->Duration(), k.want);
    EXPECT_EQ(evs[0]->SlowQueryFlag(), k.slow);
  }
}

TEST(Events, SameTextOnTwoConnectionsSharesItsId) {
  Conn a, b;
  a.Req(Q(1, "SELECT x FROM t WHERE k = 1"));
  b.Req(Q(7, "select x from t where k = 22"));
  a.Rsp(Response(1, kOpResult, VoidBody()));
  b.Rsp(Response(7, kOpResult, VoidBody()));
  auto ea = a.Taken(), eb = b.Taken();
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(ea[0]->QueryID(), eb[0]->QueryID());
}

TEST(Events, ZeroRequestTimeGivesNone) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t"), WallTime{});
  c.Rsp(Response(1, kOpResult, VoidBody()));
  EXPECT_TRUE(c.Taken().empty());
}

TEST(Query, BodyRules) {
  struct Case {
    const char* name;
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {"consistency 10", LongStr("SELECT a FROM t") + U16(10), true},
      {"consistency 11", LongStr("SELECT a FROM t") + U16(11), false},
      {"ends after the text", LongStr("SELECT a FROM t"), false},
      {"negative length", I32(-1) + "SELECT", false},
      {"length past the body", I32(100) + "SELECT", false},
  };
  for (const Case& k : cases) {
    Conn c;
    c.Req(Request(1, kOpQuery, k.body));
    EXPECT_EQ(c.Pending(), k.kept ? 1u : 0u) << k.name;
  }
}

TEST(Query, Keyspaces) {
  Conn c;
  c.Req(Q(1, "USE ks"));
  c.Rsp(Response(1, kOpResult, SetKeyspaceBody("ks")));
  auto use = c.Taken();
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(use[0]->Database(), "ks");
  EXPECT_EQ(c.handler.db, "ks");
  c.handler.db = "k2";
  c.Req(Q(2, "SELECT a FROM t"));
  c.Rsp(Response(2, kOpResult, RowsGlobal("k1", 1)));
  c.Req(Q(3, "SELECT a FROM t"));
  c.Rsp(Response(3, kOpResult, RowsNoMetadata(1)));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]->Database(), "k1");
  EXPECT_EQ(evs[1]->Database(), "k2");
  EXPECT_EQ(c.handler.db, "k2");
}

TEST(Query, ErrorsAndUnreadableResponses) {
  Conn c;
  c.Req(Q(1, "SELECT a FROM t"), At());
  c.Rsp(Response(1, kOpError, ErrorBody(0x0A)), At(milliseconds(2)));
  c.Req(Q(2, "SELECT a FROM t"), At());
  c.Rsp(Response(2, kOpResult, I32(2) + I32(0x04) + I32(0) + I32(1)), At(milliseconds(2)));
  c.Req(Q(3, "SELECT a FROM t"), At());
  c.Rsp(Response(3, kOpError, ErrorBody(0x2200), kFlagWarning | kFlagTracing),
        At(milliseconds(2)));  // too short for a tracing id: the frame fails
  c.Rsp(
      Response(3, kOpError, std::string(16, 't') + U16(1) + Str("w") + ErrorBody(0x2200), kFlagWarning | kFlagTracing),
      At(milliseconds(2)));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Error(), "000A");
  EXPECT_EQ(evs[0]->Duration(), milliseconds(2));
  EXPECT_EQ(evs[1]->Error(), "");
  EXPECT_EQ(evs[1]->Duration(), nanoseconds(1000));
  EXPECT_EQ(evs[2]->Error(), "2200");
  EXPECT_EQ(evs[2]->Warnings(), 0u);
}

TEST(Query, NoDigestNoEvent) {
  Conn c;
  c.Req(Q(1, "  /* nothing */ "));
  EXPECT_EQ(c.Pending(), 1u);
  c.Rsp(Response(1, kOpResult, VoidBody()));
  EXPECT_TRUE(c.Taken().empty());
}

TEST(Query, SamplingOff) {
  DecoderSettings s;
  s.sampling = false;
  ScopedSettings scoped(s);
  Conn c;
  c.Req(Q(1, "SELECT a FROM t"));
  c.Rsp(Response(1, kOpResult, VoidBody()));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Text(), "");
  EXPECT_TRUE(evs[0]->TextIsEmpty());
  EXPECT_EQ(evs[0]->TextEmptyReason(), "sampling-disabled");
  EXPECT_EQ(evs[0]->Digest(), "select a from t");
  EXPECT_NE(evs[0]->QueryID(), 0u);
}

// A statement far longer than any sample: its event keeps as much as
// samples carry and the whole length, with the digest of the whole text. A
// PREPARE keeps all of it, since its EXECUTEs rebuild their texts from it;
// without a limit (a query log is written) every text stays whole.
TEST(Query, LongTextsKeepWhatSamplesCarry) {
  const std::string text = "SELECT v FROM t WHERE k = 'k' AND c IN (" + std::string(300000, '7') + ")";
  const std::string batch = U8(1) + U16(1) + U8(0) + LongStr(text) + U16(0) + U16(1) + U8(0);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    int64_t limit;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"query", Q(1, text), VoidBody(), 100, 100},
      {"lz4 query", Request(1, kOpQuery, Lz4Body(QueryBody(text)), kFlagCompressed), VoidBody(), 100, 100},
      {"batch", Request(1, kOpBatch, batch), VoidBody(), 100, 100},
      {"prepare", Request(1, kOpPrepare, PrepareBody(text)), PreparedBody("p1", {}), 100, text.size()},
      {"query, no limit", Q(1, text), VoidBody(), -1, text.size()},
  };
  for (const Case& k : cases) {
    DecoderSettings s;
    s.sampleTextLimit = k.limit;
    ScopedSettings scoped(s);
    Conn c;
    c.Req(k.request);
    c.Rsp(Response(1, kOpResult, k.answer));
    auto evs = c.Taken();
    ASSERT_EQ(evs.size(), 1u) << k.name;
    EXPECT_EQ(evs[0]->Text(), text.substr(0, k.kept)) << k.name;
    EXPECT_EQ(evs[0]->TextLength(), text.size()) << k.name;
    EXPECT_EQ(evs[0]->Digest(), "select v from t where k=? and c in (?)") << k.name;
  }
}

// An AUTH_RESPONSE whose token is `token`, answered by `answer`.
std::string AuthConnUser(std::optional<std::string> token, const std::string& answer, const std::string& extra = "") {
  Conn c;
  c.Req(Request(1, kOpStartup, U16(1) + Str("CQL_VERSION") + Str("3.0.0")));
  c.Rsp(Response(1, kOpAuthenticate, Str("org.apache.cassandra.auth.PasswordAuthenticator")));
  std::string body = token ? LongStr(*token) : I32(-1);
  c.Req(Request(2, kOpAuthResponse, body + extra));
  c.Rsp(answer);
  EXPECT_EQ(c.Pending(), 0u);
  EXPECT_TRUE(c.Taken().empty());
  return c.handler.user;
}

TEST(Auth, UserFromPlainTokens) {
  using namespace std::string_literals;
  const std::string ok = Response(2, kOpAuthSuccess, I32(-1));
  EXPECT_EQ(AuthConnUser("\0alice\0pw"s, ok), "alice");
  EXPECT_EQ(AuthConnUser("admin\0alice\0pw"s, ok), "");
  EXPECT_EQ(AuthConnUser("\0\0pw"s, ok), "");
  EXPECT_EQ(AuthConnUser("\0alice"s, ok), "");
  EXPECT_EQ(AuthConnUser(std::nullopt, ok), "");
  EXPECT_EQ(AuthConnUser("\0alice\0pw"s, ok, "x"), "");
  EXPECT_EQ(AuthConnUser("\0alice\0pw"s, Response(2, kOpError, ErrorBody(0x0100))), "");
  EXPECT_EQ(AuthConnUser("\0alice\0pw"s, Response(2, kOpAuthChallenge, LongStr("c"))), "");
}

TEST(Auth, UserCarriesToLaterEventsAndIsNeverCleared) {
  using namespace std::string_literals;
  Conn c;
  c.Req(Request(1, kOpAuthResponse, LongStr("\0alice\0pw"s)));
  c.Rsp(Response(1, kOpAuthSuccess, I32(-1)));
  c.Req(Request(1, kOpAuthResponse, LongStr("\0bob\0pw"s)));
  c.Rsp(Response(1, kOpError, ErrorBody(0x0100)));
  c.Req(Request(2, kOpAuthResponse, LongStr("not plain")));
  c.Rsp(Response(2, kOpAuthSuccess, I32(-1)));
  c.Req(Q(3, "SELECT a FROM t"));
  c.Rsp(Response(3, kOpResult, VoidBody()));
  auto evs = c.Taken();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->User(), "alice");
}

TEST(Startup, KeptUntilAnswered) {
  Conn c;
  c.Req(Request(1, kOpStartup, U16(3) + Str("CQL_VERSION")));  // cut map: kept all the same
  EXPECT_EQ(c.Pending(), 1u);
  c.Rsp(Response(1, kOpReady, ""));
  EXPECT_EQ(c.Pending(), 0u);
  c.Req(Request(0, kOpOptions, "x"));
  EXPECT_EQ(c.Pending(), 0u);
  c.Req(Request(0, kOpOptions, ""));
  EXPECT_EQ(c.Pending(), 1u);
  c.Rsp(Response(0, kOpSupported, U16(0)));
  EXPECT_EQ(c.Pending(), 0u);
  c.Req(Request(4, kOpRegister, U16(1) + Str("SCHEMA_CHANGE")));
  EXPECT_EQ(c.Pending(), 0u);
  EXPECT_TRUE(c.Taken().empty());
}

}  // namespace
}  // namespace qb::proto::ruruz
