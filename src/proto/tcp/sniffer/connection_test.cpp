#include "proto/tcp/sniffer/connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "proto/tcp/sniffer/sniffer_testing.h"

namespace qb::proto::tcp::sniffer {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Record;
using testing::Segment;
using Calls = std::vector<std::string>;

// Harness drives one connection's reassembly directly, packet by packet.
struct Harness {
  explicit Harness(bool reports = true, int64_t limit = 400,
                   std::shared_ptr<std::atomic<uint64_t>> limitLosses = nullptr)
      : report(reports) {
    SetStreamLengthLimit(limit);
    conn = std::make_shared<tcpConnection>(1, testing::Factory(all)(), std::move(limitLosses));
  }
  ~Harness() { SetStreamLengthLimit(400); }

  PushResult Push(const Segment& s, bool isReq, int64_t ms) {
    Bytes frame = pcap::testing::EthernetFor(s);
    pcap::pkt::FrameHeader h{0, 0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
    pcap::pkt::TcpPacket p;
    EXPECT_EQ(pcap::pkt::NewPacketAllocless(h, frame.data(), 1, p), pcap::pkt::PktDecodeStatus::kOk);
    p.IsRequest = isReq;
    p.Timestamp = runtime::WallTime(std::chrono::milliseconds(ms));
    return conn->pushPacket(p, report, true);
  }
  PushResult Req(const Bytes& b, int64_t ms) { return Push(conv.FromClient(b), true, ms); }
  PushResult Resp(const Bytes& b, int64_t ms) { return Push(conv.FromServer(b), false, ms); }
  // TakeCalls returns the calls since the last take. The first request of a
  // connection starts a run against an unset acknowledgement number, which
  // always tells the handler that the response side was reset ("R-", "X",
  // only "X" without incomplete-payload reports);
  // that opening pair is checked here and left out.
  Calls TakeCalls() {
    Calls c = all->State(0)->Take();
    if (fresh && !c.empty()) {
      fresh = false;
      const size_t n = report ? 2 : 1;  // without reports only the reset
      if (c.size() >= n && (!report || c[0] == "R-") && c[n - 1] == "X") {
        c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(n));
      } else {
        ADD_FAILURE() << "no opening reset";
      }
    }
    return c;
  }
  bool fresh = true;

  bool report;
  std::shared_ptr<testing::Handlers> all = std::make_shared<testing::Handlers>();
  std::shared_ptr<tcpConnection> conn;
  testing::Conversation conv;
};

// Piece is the part [from, to) of a segment's payload, as its own segment.
Segment Piece(const Segment& s, size_t from, size_t to) {
  Segment p = s;
  p.seq = s.seq + static_cast<uint32_t>(from);
  p.payload.assign(s.payload.begin() + static_cast<ptrdiff_t>(from),
                   s.payload.begin() + static_cast<ptrdiff_t>(std::min(to, s.payload.size())));
  return p;
}

TEST(Reassembly, OneSegmentExchangesNeedNoFlush) {
  Harness h;
  EXPECT_FALSE(h.Req(Record("q1"), 1).buffered);
  EXPECT_TRUE(h.conn->request().packets.empty());
  EXPECT_FALSE(h.Resp(Record("r1"), 2).buffered);
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=4", "R@2 n=4"}));
  h.Req(Record("q2"), 3);
  EXPECT_EQ(h.TakeCalls(), (Calls{"X", "Q@3 n=4"}));
  EXPECT_EQ(h.all->Drain(),
            (std::vector<std::string>{"10.0.0.1:52000 > q1", "10.0.0.1:52000 < r1", "10.0.0.1:52000 > q2"}));
}

TEST(Reassembly, ARequestInTwoSegmentsIsFlushedRequestOnlyByTheFirstResponse) {
  Harness h;
  Bytes q = Record("hello world");
  EXPECT_TRUE(h.Req(Bytes(q.begin(), q.begin() + 5), 1).buffered);
  EXPECT_TRUE(h.Req(Bytes(q.begin() + 5, q.end()), 2).buffered);  // appended, no call
  EXPECT_EQ(h.conn->request().packets.size(), 2u);
  h.Resp(Record("ok"), 3);
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=5", "Q@2 n=13", "R@3 n=4"}));
  EXPECT_EQ(h.all->Drain(), (std::vector<std::string>{"10.0.0.1:52000 > hello world", "10.0.0.1:52000 < ok"}));

  // The next exchange: the response acknowledges exactly the buffered request.
  q = Record("second");
  h.Req(Bytes(q.begin(), q.begin() + 3), 4);
  h.Req(Bytes(q.begin() + 3, q.end()), 5);
  h.Resp(Record("ok2"), 6);
  EXPECT_EQ(h.TakeCalls(), (Calls{"X", "Q@4 n=3", "Q@5 n=8", "R@6 n=5"}));
}

TEST(Reassembly, RepeatsAreDroppedAndOutOfOrderSegmentsInserted) {
  Harness h;
  Bytes q = Record("abcdefghij");  // 12 bytes, sent as 4 + 4 + 4
  Segment s1 = h.conv.FromClient(Bytes(q.begin(), q.begin() + 4));
  Segment s2 = h.conv.FromClient(Bytes(q.begin() + 4, q.begin() + 8));
  Segment s3 = h.conv.FromClient(Bytes(q.begin() + 8, q.end()));
  h.Push(s1, true, 1);
  h.Push(s3, true, 3);
  h.Push(s3, true, 4);  // retransmission of a buffered segment
  EXPECT_EQ(h.conn->request().packets.size(), 2u);
  h.Push(s2, true, 2);  // fills the gap
  ASSERT_EQ(h.conn->request().packets.size(), 3u);
  EXPECT_EQ(h.conn->request().packets[1].Seq, s2.seq);
  h.Resp(Record("r"), 5);
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=4", "Q@3 n=12", "R@5 n=3"}));

  // A repeat of the latest run start while the list is empty is dropped.
  Harness e;
  Segment one = e.conv.FromClient(Record("x"));
  e.Push(one, true, 1);
  e.Push(one, true, 2);
  EXPECT_EQ(e.TakeCalls(), (Calls{"Q@1 n=3"}));
}

TEST(Reassembly, ASegmentBeforeTheFirstBufferedOneRestarts) {
  Harness h;
  Segment early = h.conv.FromClient(Bytes{0, 9, 'a'});
  Segment later = h.conv.FromClient(Bytes{'b', 'c'});
  h.Push(later, true, 2);
  EXPECT_EQ(h.conn->request().packets.size(), 1u);
  Segment third = h.conv.FromClient(Bytes{'d'});
  h.Push(third, true, 3);
  h.Push(early, true, 1);
  // Restart: the held data is flushed and cleared; the new segment is alone.
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@2 n=2", "Q@3 n=3", "Q-", "R-", "C", "Q@1 n=3"}));
  ASSERT_EQ(h.conn->request().packets.size(), 1u);
  EXPECT_EQ(h.conn->request().packets[0].Seq, early.seq);
}

TEST(Reassembly, AResponseAcknowledgingUnseenBytesIsDiscardedUntilTheNextRequest) {
  Harness h;
  h.Req(Record("q"), 1);
  Segment r = h.conv.FromServer(Record("r"));
  r.ack += 1;  // answers a request byte the capture never saw
  h.Push(r, false, 2);
  Segment r2 = h.conv.FromServer(Record("r2"));
  h.Push(r2, false, 3);  // acknowledges correctly, but the run was lost
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=3", "R-", "X", "R-", "X"}));
  h.Req(Record("q2"), 4);
  h.Resp(Record("r3"), 5);
  Calls c = h.TakeCalls();
  EXPECT_EQ(c.back(), "R@5 n=4");
}

TEST(Reassembly, AResponseAcknowledgingLessThanTheCapturedRequestsIsTaken) {
  // The server answers q1 before q2 reached it (q2 was lost on the way and
  // comes again later): the answer belongs to a request that was seen.
  Harness h;
  h.Req(Record("q1"), 1);
  Segment q2 = h.conv.FromClient(Record("q2"));
  h.Push(q2, true, 2);
  Segment r1 = h.conv.FromServer(Record("r1"));
  r1.ack = q2.seq;
  h.Push(r1, false, 3);
  h.Push(q2, true, 4);  // the retransmission
  h.Resp(Record("r2"), 5);
  EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=4", "Q@2 n=4", "R@3 n=4", "X", "R@5 n=4"}));
  EXPECT_EQ(h.all->Drain(), (std::vector<std::string>{"10.0.0.1:52000 > q1", "10.0.0.1:52000 > q2",
                                                      "10.0.0.1:52000 < r1", "10.0.0.1:52000 < r2"}));
}

TEST(Reassembly, ARequestAfterAWholeBufferedAnswerLeavesTheOthersInFlight) {
  // Pipelined: q1 and q2 in flight, r1 in two segments, then q3. Handing r1
  // over whole loses nothing, so q2 and q3 are not told that answers were lost.
  Harness h;
  h.Req(Cat({Record("q1"), Record("q2")}), 1);
  Segment r1 = h.conv.FromServer(Record("r1"));
  h.Push(Piece(r1, 0, 2), false, 2);
  h.Push(Piece(r1, 2, 4), false, 3);
  h.Req(Record("q3"), 4);
  h.Resp(Cat({Record("r2"), Record("r3")}), 5);
  for (const std::string& call : h.TakeCalls()) EXPECT_TRUE(call != "Q-" && call != "R-") << call;
  EXPECT_EQ(h.all->Drain(),
            (std::vector<std::string>{"10.0.0.1:52000 > q1", "10.0.0.1:52000 > q2", "10.0.0.1:52000 < r1",
                                      "10.0.0.1:52000 > q3", "10.0.0.1:52000 < r2", "10.0.0.1:52000 < r3"}));
}

TEST(Reassembly, MessagesWrittenAcrossTheOtherDirectionsRunsArriveWhole) {
  // Pipelined: the server is still writing a long answer when the client
  // sends its next request, and the client is still writing a long request
  // when the answer to an earlier one comes. Each rest is sent after the
  // peer's bytes (or, in a race, with the acknowledgement from before them)
  // and joins what waits of its message; nothing is lost or reported lost.
  for (const bool race : {false, true}) {
    SCOPED_TRACE(race ? "rest acknowledges less" : "rest acknowledges the run between");
    Harness h;
    h.Req(Cat({Record("q1"), Record("q2")}), 1);
    Segment r1 = h.conv.FromServer(Record(std::string(30, 'a')));
    Segment q3 = h.conv.FromClient(Record("q3"));
    q3.ack = r1.seq + 10;  // what the client has of r1
    h.Push(Piece(r1, 0, 5), false, 2);
    h.Push(Piece(r1, 5, 10), false, 3);
    h.Push(q3, true, 4);
    Segment rest = Piece(r1, 10, 32);
    if (race) rest.ack = q3.seq;
    h.Push(rest, false, 5);

    Segment q4 = h.conv.FromClient(Record(std::string(20, 'b')));
    Segment r2 = h.conv.FromServer(Cat({Record("r2"), Record("r3")}));
    r2.ack = q4.seq + 8;  // what the server has of q4
    Segment q4rest = Piece(q4, 8, 22);
    q4rest.ack = race ? r2.seq : r2.seq + static_cast<uint32_t>(r2.payload.size());
    h.Push(Piece(q4, 0, 8), true, 6);
    h.Push(r2, false, 7);
    h.Push(q4rest, true, 8);
    h.Resp(Record("r4"), 9);

    for (const std::string& call : h.TakeCalls()) EXPECT_TRUE(call != "Q-" && call != "R-") << call;
    EXPECT_EQ(h.all->Drain(),
              (std::vector<std::string>{"10.0.0.1:52000 > q1", "10.0.0.1:52000 > q2", "10.0.0.1:52000 > q3",
                                        "10.0.0.1:52000 < " + std::string(30, 'a'), "10.0.0.1:52000 < r2",
                                        "10.0.0.1:52000 < r3", "10.0.0.1:52000 > " + std::string(20, 'b'),
                                        "10.0.0.1:52000 < r4"}));
    EXPECT_TRUE(h.conn->request().packets.empty());
  }
}

TEST(Reassembly, ACarriedAnswerWhoseRestWasNotCapturedEndsThePendingRequests) {
  Harness h;
  h.Req(Cat({Record("q1"), Record("q2")}), 1);
  Segment r1 = h.conv.FromServer(Record(std::string(30, 'a')));
  Segment q3 = h.conv.FromClient(Record("q3"));
  q3.ack = r1.seq + 10;
  h.Push(Piece(r1, 0, 10), false, 2);
  h.Push(q3, true, 3);
  h.Push(Piece(r1, 20, 32), false, 4);  // bytes 10-20 never captured
  h.Req(Record("q4"), 5);
  Calls c = h.TakeCalls();
  EXPECT_NE(std::find(c.begin(), c.end(), "R-"), c.end());
  EXPECT_EQ(h.all->Drain(), (std::vector<std::string>{"10.0.0.1:52000 > q1", "10.0.0.1:52000 > q2",
                                                      "10.0.0.1:52000 > q3", "10.0.0.1:52000 > q4"}));
}

TEST(Reassembly, ACarriedMessageAtTheLimitIsDroppedAndCountedWhenItsRestComes) {
  auto limitLosses = std::make_shared<std::atomic<uint64_t>>(0);
  Harness h(true, 3, limitLosses);
  h.Req(Record("q1"), 1);
  Segment r1 = h.conv.FromServer(Record(std::string(30, 'a')));
  Segment q2 = h.conv.FromClient(Record("q2"));
  q2.ack = r1.seq + 15;
  for (size_t k = 0; k < 3; ++k) h.Push(Piece(r1, 5 * k, 5 * k + 5), false, static_cast<int64_t>(2 + k));
  h.Push(q2, true, 5);
  EXPECT_EQ(limitLosses->load(), 0u);  // carried, not yet lost
  h.Push(Piece(r1, 15, 32), false, 6);
  EXPECT_EQ(limitLosses->load(), 1u);
  Calls c = h.TakeCalls();
  EXPECT_NE(std::find(c.begin(), c.end(), "R-"), c.end());
}

TEST(Reassembly, StreamLengthLimit) {
  struct Case {
    bool report;
    int64_t limit;
    size_t held;       // packets held after 401 segments of one request
    bool forcedFirst;  // the 401st forced a partial send
  };
  const Case cases[] = {{true, 400, 1, true}, {true, 0, 401, false}, {false, 400, 400, false}, {true, -1, 401, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Harness h(c.report, c.limit);
    Bytes big = Record(std::string(401 * 2 - 2, 'x'));  // 802 bytes in 401 segments of 2
    for (int i = 0; i < 401; ++i) h.Req(Bytes(big.begin() + 2 * i, big.begin() + 2 * i + 2), i + 1);
    EXPECT_EQ(h.conn->request().packets.size(), c.held);
    Calls calls = h.TakeCalls();
    EXPECT_EQ(calls.size() > 1, c.forcedFirst) << ::testing::PrintToString(calls);
    if (!c.report) {
      // The overload emptied every payload; further segments are dropped.
      EXPECT_TRUE(h.conn->request().packets.front().Payload.empty());
      h.Req(Bytes{'y'}, 500);
      EXPECT_EQ(h.conn->request().packets.size(), 400u);
    }
  }
}

TEST(Reassembly, MultiSegmentRequestArrivesWholeWithANegativeLimit) {
  Harness h(true, -1);
  Bytes q = Record("three parts");
  h.Req(Bytes(q.begin(), q.begin() + 4), 1);
  h.Req(Bytes(q.begin() + 4, q.begin() + 8), 2);
  h.Req(Bytes(q.begin() + 8, q.end()), 3);
  h.Resp(Record("ok"), 4);
  EXPECT_EQ(h.all->Drain(), (std::vector<std::string>{"10.0.0.1:52000 > three parts", "10.0.0.1:52000 < ok"}));
}

TEST(Reassembly, SynsAreNeverStored) {
  Harness h;
  Segment syn = h.conv.FromClient(Record("early"), 0x002);
  EXPECT_FALSE(h.Push(syn, true, 1).buffered);
  EXPECT_EQ(h.conn->nextSequenceNumber(), syn.seq + 1);
  EXPECT_TRUE(h.conn->request().packets.empty());
  Segment synAck = h.conv.FromServer({}, 0x012);
  h.Push(synAck, false, 2);
  EXPECT_EQ(h.conn->nextSequenceNumber(), syn.seq + 1);
  Calls c = h.TakeCalls();
  EXPECT_EQ(c.back(), "C");
  EXPECT_TRUE(h.conn->response().packets.empty());
}

TEST(Reassembly, StopAnswers) {
  Harness h;
  h.all->hook = [](testing::HandlerState&, bool) { return 2; };
  PushResult r = h.Req(Record("q"), 1);
  EXPECT_TRUE(r.stop);
  EXPECT_TRUE(h.conn->request().packets.empty());
  r = h.Resp(Record("r"), 2);  // 2 from OnResponse means keep
  EXPECT_FALSE(r.stop);
  EXPECT_TRUE(r.buffered);
  EXPECT_EQ(h.conn->response().packets.size(), 1u);
  EXPECT_TRUE(h.conn->response().packets[0].Saved);
}

TEST(Reassembly, PartialSendBehindAGap) {
  for (int behind : {20, 16}) {
    SCOPED_TRACE(behind);
    Harness h;
    h.all->hook = [](testing::HandlerState&, bool) { return 0; };  // never makes progress
    h.Req(Bytes{'a'}, 1);
    h.conv.cseq += 10;  // the gap
    for (int i = 0; i < behind; ++i) h.Req(Bytes{'b'}, 2 + i);
    h.TakeCalls();
    partialSendStatus st = h.conn->sendPartialPayload({.isRequest = true, .withTime = true});
    if (behind > 16) {
      EXPECT_EQ(st, partialSendStatus::kSome);
      EXPECT_EQ(h.TakeCalls(), (Calls{"Q@1 n=1", "Q-", "Q@0 n=20"}));
      EXPECT_EQ(h.conn->request().packets.size(), static_cast<size_t>(behind));
    } else {
      EXPECT_EQ(st, partialSendStatus::kWaiting);
      EXPECT_EQ(h.conn->request().packets.size(), static_cast<size_t>(behind) + 1);
    }
  }
}

TEST(Reassembly, NetworkFaultsNeitherLoseNorInventRecords) {
  struct Step {
    Segment seg;
    bool isReq;
  };
  using Script = std::function<std::vector<Step>(testing::Conversation&)>;
  struct Case {
    const char* name;
    Script script;
    bool quiet = false;  // every exchange is whole at once: no loss may be announced
  };
  // Every script carries two exchanges, q1/r1 and q2/r2, through one fault.
  const Case cases[] = {
      {"a response segment re-sent after the next request",
       [](testing::Conversation& c) {
         Segment q1 = c.FromClient(Record("q1")), r1 = c.FromServer(Record("r1"));
         Segment q2 = c.FromClient(Record("q2")), r2 = c.FromServer(Record("r2"));
         const Segment r1a = Piece(r1, 0, 2);
         return std::vector<Step>{{q1, true}, {r1a, false}, {Piece(r1, 2, 4), false},
                                  {q2, true}, {r1a, false}, {r2, false}};
       }},
      {"a request segment re-sent after its response",
       [](testing::Conversation& c) {
         Segment q1 = c.FromClient(Record("q1")), r1 = c.FromServer(Record("r1"));
         Segment q2 = c.FromClient(Record("q2")), r2 = c.FromServer(Record("r2"));
         return std::vector<Step>{{q1, true}, {r1, false}, {q1, true}, {q2, true}, {r2, false}, {q2, true}};
       },
       true},
      {"every segment captured twice",
       [](testing::Conversation& c) {
         Segment q1 = c.FromClient(Record("q1")), r1 = c.FromServer(Record("r1"));
         Segment q2 = c.FromClient(Record("q2")), r2 = c.FromServer(Record("r2"));
         return std::vector<Step>{{q1, true}, {q1, true}, {r1, false}, {r1, false},
                                  {q2, true}, {q2, true}, {r2, false}, {r2, false}};
       },
       true},
      {"requests in one-byte segments",
       [](testing::Conversation& c) {
         std::vector<Step> out;
         for (const char* n : {"1", "2"}) {
           Segment q = c.FromClient(Record(std::string("q") + n)), r = c.FromServer(Record(std::string("r") + n));
           for (size_t i = 0; i < q.payload.size(); ++i) out.push_back({Piece(q, i, i + 1), true});
           out.push_back({r, false});
         }
         return out;
       },
       true},
      {"requests captured 1st, 3rd, 2nd, responses 2nd, 1st, 3rd",
       [](testing::Conversation& c) {
         std::vector<Step> out;
         for (const char* n : {"1", "2"}) {
           Segment q = c.FromClient(Record(std::string("query ") + n));
           Segment r = c.FromServer(Record(std::string("answer ") + n));
           out.insert(out.end(), {{Piece(q, 0, 3), true},
                                  {Piece(q, 6, 99), true},
                                  {Piece(q, 3, 6), true},
                                  {Piece(r, 3, 6), false},
                                  {Piece(r, 0, 3), false},
                                  {Piece(r, 6, 99), false}});
         }
         return out;
       }},
      {"segments that repeat part of the one before",
       [](testing::Conversation& c) {
         std::vector<Step> out;
         for (const char* n : {"1", "2"}) {
           Segment q = c.FromClient(Record(std::string("query ") + n));
           Segment r = c.FromServer(Record(std::string("answer ") + n));
           out.insert(
               out.end(),
               {{Piece(q, 0, 5), true}, {Piece(q, 3, 99), true}, {Piece(r, 0, 5), false}, {Piece(r, 2, 99), false}});
         }
         return out;
       }},
      {"segments across the sequence wrap",
       [](testing::Conversation& c) {
         c.cseq = 0xFFFFFFFFu - 4;  // the first request's first segment ends at 2^32
         c.sseq = 0xFFFFFFFFu - 2;  // the first answer spans it
         std::vector<Step> out;
         for (const char* n : {"1", "2"}) {
           Segment q = c.FromClient(Record(std::string("query ") + n));
           Segment r = c.FromServer(Record(std::string("answer ") + n));
           out.insert(out.end(), {{Piece(q, 0, 5), true}, {Piece(q, 5, 99), true}, {r, false}});
         }
         return out;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    int64_t ms = 1;
    for (const Step& st : c.script(h.conv)) h.Push(st.seg, st.isReq, ms++);
    if (c.quiet) {
      for (const std::string& call : h.TakeCalls()) EXPECT_TRUE(call != "Q-" && call != "R-") << call;
    }
    h.conn->close(true);
    std::vector<std::string> got = h.all->Drain();
    const bool wordy = got.size() > 0 && got[0].find("query") != std::string::npos;
    const std::string q = wordy ? "query " : "q", r = wordy ? "answer " : "r";
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:52000 > " + q + "1", "10.0.0.1:52000 < " + r + "1",
                                             "10.0.0.1:52000 > " + q + "2", "10.0.0.1:52000 < " + r + "2"}));
  }
}

TEST(Reassembly, CloseFlushesAndSwallowsHandlerFaults) {
  Harness h;
  Bytes q = Record("unfinished");
  h.Req(Bytes(q.begin(), q.begin() + 4), 1);
  h.all->hook = [](testing::HandlerState&, bool) -> int { throw runtime::Fault("boom"); };
  h.conn->close(true);
  EXPECT_EQ(h.conn->syncStatus(), SyncStatus::kClosed);
  EXPECT_EQ(h.conn->handler(), nullptr);
  EXPECT_TRUE(h.conn->request().packets.empty());
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
