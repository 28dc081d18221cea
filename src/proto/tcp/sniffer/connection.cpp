#include "proto/tcp/sniffer/connection.h"

#include <algorithm>

#include "log/log.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::kSYN;
using pcap::pkt::TcpPacket;
using runtime::WallTime;

namespace {

std::atomic<int64_t> streamLengthLimit{400};

bool HasPayload(const tcpStream& s) { return !s.packets.empty() && !s.packets.front().Payload.empty(); }

// keep stores the packet at position i as a copy that owns its bytes.
void keep(tcpStream& s, size_t i) {
  if (i < s.packets.size()) s.packets[i].Save();
}

// A sender repeats only bytes within its window of what it has sent, and a
// gap is never wider than that either; data further back or further ahead
// belongs to another stream on the same ports.
constexpr uint32_t kBehindWindow = 1u << 26;
constexpr uint32_t kAheadWindow = 1u << 30;

uint32_t EndOf(const TcpPacket& p) { return p.Seq + static_cast<uint32_t>(p.Payload.size()); }

void Follow(tcpStream& s, uint32_t seq) {
  s.tracked = true;
  s.origin = s.seenEnd = s.furthest = seq;
}

// Where a data packet lies in its direction's sequence space.
enum class Place { kInOrder, kRepeat, kGap, kElsewhere };

// place classifies a data packet and cuts off the bytes it repeats.
Place place(tcpStream& s, TcpPacket& p) {
  if (!s.tracked) {
    Follow(s, p.Seq);
  } else if (s.packets.empty()) {
    // An empty list holds no gap: whatever lay before the furthest byte
    // seen was handed over or dropped.
    s.seenEnd = s.furthest;
  }
  const uint32_t e = s.seenEnd;
  const uint32_t behind = std::min(e - s.origin, kBehindWindow);
  if (e - EndOf(p) < behind) return Place::kRepeat;
  if (e - p.Seq <= behind) {
    p.Payload = p.Payload.subspan(e - p.Seq);
    p.Seq = e;
  }
  Place where = Place::kElsewhere;
  if (p.Seq == e) {
    where = Place::kInOrder;
  } else if (p.Seq - e < kAheadWindow) {
    where = Place::kGap;
  } else {
    Follow(s, p.Seq);
  }
  if (SeqBefore(s.furthest, EndOf(p))) s.furthest = EndOf(p);
  return where;
}

// AcksOnlySeen says whether an acknowledgement number covers no byte of s
// beyond those captured: the peer lost nothing that the reassembly missed.
bool AcksOnlySeen(const tcpStream& s, uint32_t ack) {
  return s.tracked && !SeqBefore(s.furthest, ack) && s.furthest - ack <= kBehindWindow;
}

// Carried says whether s holds a message that waits for its rest across a
// run of the other direction.
bool Carried(const tcpStream& s) { return s.carried && !s.packets.empty(); }

// Carriable says whether s, which the handler could not read whole, may
// wait for its rest across a run of the other direction: every byte of it
// is there without a gap, nothing of s was seen beyond it, and the peer's
// acknowledgement covers no byte of s that the capture missed.
bool Carriable(tcpStream& s, uint32_t peerAck) {
  if (s.packets.empty() || s.headWaits || s.furthest != s.seenEnd || EndOf(s.packets.back()) != s.seenEnd) {
    return false;
  }
  const PayloadCounts pc = TcpReader(s).PayloadStats();
  return pc.unread == pc.readablePkts && AcksOnlySeen(s, peerAck);
}

// advance moves the contiguous end past an in-order packet just stored at i
// and past the packets that waited behind it.
void advance(tcpStream& s, size_t i, Place where) {
  if (where == Place::kGap) return;
  s.seenEnd = EndOf(s.packets[i]);
  for (size_t k = i + 1; k < s.packets.size() && !SeqBefore(s.seenEnd, s.packets[k].Seq); ++k) {
    const uint32_t e = EndOf(s.packets[k]);
    if (SeqBefore(s.seenEnd, e)) s.seenEnd = e;
  }
}

}  // namespace

void SetStreamLengthLimit(int64_t limit) { streamLengthLimit.store(limit < 0 ? 0 : limit); }
int64_t StreamLengthLimit() { return streamLengthLimit.load(); }

DecoderResponse tcpConnection::deliver(bool isRequest, WallTime ts, TcpReader* reader) {
  if (reader != nullptr) (isRequest ? request_ : response_).headWaits = false;
  return isRequest ? handler_->OnRequest(ts, reader) : handler_->OnResponse(ts, reader);
}

void tcpConnection::offer(bool isRequest, WallTime ts, TcpReader* reader) {
  deliver(isRequest, ts, reader);
  processingResponse_ = !isRequest;
}

void tcpConnection::resetExchange() {
  handler_->OnReset();
  processingResponse_ = false;
}

void tcpConnection::clearExchange() {
  handler_->OnClear();
  processingResponse_ = false;
}

void tcpConnection::emptyPayloads(tcpStream& s) {
  for (TcpPacket& p : s.packets) p.ClearPayload();
}

// arrival is one packet on its way through pushPacket, with what the steps
// find out about it.
struct tcpConnection::arrival {
  TcpPacket& p;
  const bool isReq;
  tcpStream& own;    // the list of the packet's direction
  tcpStream& other;  // the list of the opposite direction
  const bool report;
  const int64_t limit;
  Place where = Place::kInOrder;
  size_t n = 0;  // own's length, as the steps leave it
  size_t i = 0;  // where the packet goes in own
};

// pushPacket applies the reassembly's rules in their order: responses not
// followed, retransmitted bytes, the direction-change test, the packet's
// place in its run or the start of a new run, SYN, the response's
// acknowledgement, and the storing and handing over of the packet. The
// steps that nearly every packet takes and that only pushPacket calls
// (placeData, startRun, turnWithNothingBuffered) are declared inline, so
// that the compiler takes them into it: their calls cost about as much as
// their work.
PushResult tcpConnection::pushPacket(TcpPacket& p, bool report, bool captureResponses) {
  if (!captureResponses && !passesWithoutResponses(p)) return {};
  const bool isReq = p.IsRequest;
  arrival a{p, isReq, isReq ? request_ : response_, isReq ? response_ : request_, report, StreamLengthLimit()};
  a.n = a.own.packets.size();
  const bool syn = (p.Flags & kSYN) != 0;
  if (!syn && !placeData(a)) return {};
  const bool continues = continuesList(a);
  if (startsRun(a, continues)) {
    startRun(a, continues);
  } else if (!takeIntoRun(a)) {
    return {};
  }
  if (syn) {
    restartAtSyn(a);
    return {};
  }
  if (!isReq && !answersSeen(p.AckSeq)) {
    discardResponse(a);
    return {};
  }
  return store(a);
}

// passesWithoutResponses applies the rules of a sniffer that does not follow
// responses; false when that dealt with the packet.
bool tcpConnection::passesWithoutResponses(TcpPacket& p) {
  if ((p.Flags & kSYN) == 0) p.AckSeq = (p.IsRequest ? request_ : response_).lastAck;
  if (p.IsRequest) return true;
  sendPartialPayload({.isRequest = true, .withTime = true});
  handler_->OnResponse(p.Timestamp, nullptr);
  return false;
}

// placeData drops retransmitted bytes before they can end a run or be read a
// second time, and marks a segment behind a gap, which waits for the gap to
// fill; false when nothing of the packet is new.
bool tcpConnection::placeData(arrival& a) {
  // The server's bytes begin where the client's acknowledgements say, even
  // when the first of them to be captured lies behind a gap.
  if (!a.isReq && !response_.tracked && request_.tracked) Follow(response_, request_.lastAck);
  a.where = place(a.own, a.p);
  return a.where != Place::kRepeat;
}

// continuesList says whether the packet carries on where its direction's list
// ends, sent after peer bytes that the capture saw: it continues what the
// list holds, even across a run of the other direction.
bool tcpConnection::continuesList(const arrival& a) const {
  if (a.own.packets.empty() || a.where != Place::kInOrder || (a.p.Flags & kSYN) != 0) return false;
  const TcpPacket& last = a.own.packets.back();
  return EndOf(last) == a.p.Seq && !SeqBefore(a.p.AckSeq, last.AckSeq) && AcksOnlySeen(a.other, a.p.AckSeq);
}

// startsRun is the direction-change test.
bool tcpConnection::startsRun(const arrival& a, bool continues) const {
  return (!a.other.packets.empty() && !Carried(a.other)) || (a.p.AckSeq != a.own.lastAck && !continues) ||
         (a.isReq && processingResponse_);
}

// takeIntoRun finds the packet's place in the current run of its direction;
// false when the packet is dropped.
bool tcpConnection::takeIntoRun(arrival& a) {
  tcpStream& own = a.own;
  const TcpPacket& p = a.p;
  makeRoomAtLimit(a);
  if (a.n == 0) {
    if (p.Seq == own.lastSeq && own.lastSeq != 0) return false;
    own.lastSeq = p.Seq;
    a.i = 0;
    return true;
  }
  if (a.limit != 0 && a.n >= static_cast<uint64_t>(a.limit)) {
    if (HasPayload(own)) {
      emptyPayloads(own);
      lostToLimit(a);
    }
    return false;
  }
  if (a.where != Place::kElsewhere && SeqBefore(own.packets.back().Seq, p.Seq)) {
    own.lastSeq = p.Seq;
    a.i = a.n;
    return true;
  }
  if (a.where != Place::kElsewhere) {
    auto it = std::lower_bound(own.packets.begin(), own.packets.end(), p.Seq,
                               [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
    a.i = static_cast<size_t>(it - own.packets.begin());
    if (it != own.packets.end() && it->Seq == p.Seq) return false;
  }
  // In front of bytes already handed over, or far from them: the peer
  // started another stream. In front of a head that waits behind a gap, the
  // packet fills it.
  if (a.where == Place::kElsewhere || (a.i == 0 && !own.headWaits)) startOver(a);
  return true;
}

// makeRoomAtLimit hands a list at the stream-length limit over before it takes
// more; what the handler cannot use of it then is dropped.
void tcpConnection::makeRoomAtLimit(arrival& a) {
  if (!a.report || a.limit <= 0 || a.n != static_cast<uint64_t>(a.limit) || !HasPayload(a.own)) return;
  const uint64_t dropsBefore = forcedDrops_;
  if (sendPartialPayload({.isRequest = a.isReq, .force = true, .withTime = true}) != partialSendStatus::kWaiting &&
      a.own.packets.size() != a.n) {
    a.n = a.own.packets.size();
  }
  if (forcedDrops_ != dropsBefore) lostToLimit(a);
}

// lostToLimit counts a message too long for the stream-length limit, and
// says so once per connection: nothing else would show the loss.
void tcpConnection::lostToLimit(const arrival& a) {
  if (limitLosses_) limitLosses_->fetch_add(1, std::memory_order_relaxed);
  if (limitLossTold_) return;
  limitLossTold_ = true;
  log::Printf(
      "connection %s: a %s needed more than the stream-length limit of %d segments and was dropped; "
      "set stream-length-limit higher to capture such messages",
      a.isReq ? a.p.GetSrc() : a.p.GetDst(), a.isReq ? "request" : "response", a.limit);
}

// startOver drops everything buffered and follows the packet's direction
// from the packet on.
void tcpConnection::startOver(arrival& a) {
  pushFIN({.report = a.report});
  clearExchange();
  a.other.Empty();
  nextSequenceNumber_ = 0;
  a.n = 0;
  Follow(a.own, a.p.Seq);
  a.where = Place::kInOrder;
}

// startRun ends what the other direction's run left and starts one of the
// packet's direction, or lets the packet join the message it continues.
void tcpConnection::startRun(arrival& a, bool continues) {
  const bool joins = continues && (a.other.packets.empty() || (a.report && settleRun(!a.isReq, a.p.AckSeq)));
  if (joins) {
    a.own.carried = false;
    makeRoomAtLimit(a);
  } else if (request_.packets.empty() && response_.packets.empty()) {
    turnWithNothingBuffered(a);
  } else {
    endBufferedRun(a);
  }
  if (!Carried(a.other)) a.other.Empty();
  a.own.lastAck = a.p.AckSeq;
  a.own.lastSeq = a.p.Seq;
  a.n = a.own.packets.size();
  a.i = a.n;
}

// turnWithNothingBuffered: a new run while both lists are empty tells the
// handler that the exchange turned.
void tcpConnection::turnWithNothingBuffered(const arrival& a) {
  if (!a.isReq && !processingResponse_) return;
  // A new acknowledgement number says that the peer sent data in between,
  // lost to the capture unless its bytes were seen.
  if (a.isReq != processingResponse_ && a.own.lastAck != a.p.AckSeq && !AcksOnlySeen(a.other, a.p.AckSeq)) {
    pushFIN({.report = a.report, .responseTime = true});
  }
  resetExchange();
}

// endBufferedRun: a new run while a list holds data hands that data over,
// carries it or flushes it.
void tcpConnection::endBufferedRun(const arrival& a) {
  const uint32_t ack = a.p.AckSeq;
  bool requestOnly = false;
  if (!a.isReq && a.own.packets.empty() && !processingResponse_) {
    if (a.own.lastAck == 0 || AcksOnlySeen(request_, ack)) {
      requestOnly = true;
    } else if (SeqBefore(a.own.lastAck, ack)) {
      TcpReader r(request_);
      requestOnly = ack - a.own.lastAck == r.RemainingBytes();
    }
  }
  // A request that finds an answer buffered ends nothing else when the
  // answer can be read whole or its rest may still come: the other requests
  // in flight on a pipelined connection still wait for theirs. The same
  // holds for a request whose rest may still come when an answer to an
  // earlier one arrives. Only what is lost ends them.
  const bool settled =
      a.report && a.own.packets.empty() &&
      (a.isReq ? settleRun(false, ack)
               : (requestOnly || Carried(request_)) && Carriable(request_, ack) && settleRun(true, ack));
  if (!settled) pushFIN({.report = a.report, .responseTime = true, .requestOnly = requestOnly});
  if (a.isReq) {
    resetExchange();
    nextSequenceNumber_ = 0;
  } else if (a.n > 0 || processingResponse_) {
    resetExchange();
  }
}

// restartAtSyn: a SYN is never stored; it starts the direction over.
void tcpConnection::restartAtSyn(const arrival& a) {
  pushFIN({.report = a.report});
  clearExchange();
  Follow(a.own, a.p.Seq + 1);
  if (a.isReq) nextSequenceNumber_ = a.p.Seq + 1;
}

// answersSeen says whether a response's acknowledgement answers request bytes
// the capture saw. One that acknowledges less than the request bytes
// captured comes from a server still waiting for some of them (lost on the
// way, to be retransmitted); one that acknowledges more answers bytes never
// seen.
bool tcpConnection::answersSeen(uint32_t ack) const {
  return ack == nextSequenceNumber_ ||
         (nextSequenceNumber_ != 0 && SeqBefore(ack, nextSequenceNumber_) && AcksOnlySeen(request_, ack));
}

// discardResponse drops a response that answers what the capture missed,
// and what is buffered with it.
void tcpConnection::discardResponse(const arrival& a) {
  if (!request_.packets.empty() || !response_.packets.empty()) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
        nextSequenceNumber_, a.p.AckSeq, a.i, a.n, a.other.packets.size());
  }
  pushFIN({.report = a.report, .responseTime = true});
  resetExchange();
  nextSequenceNumber_ = 0;
}

// store inserts the packet at its place and hands its direction to the
// handler when the packet begins the list.
PushResult tcpConnection::store(arrival& a) {
  tcpStream& own = a.own;
  const bool isReq = a.isReq;
  const uint32_t seq = a.p.Seq;
  const uint32_t end = seq + static_cast<uint32_t>(a.p.Payload.size());
  const WallTime ts = a.p.Timestamp;
  const size_t i = a.i;

  // A saved packet came through a connection queue and is ours to move.
  if (a.p.Saved) {
    own.packets.insert(own.packets.begin() + static_cast<ptrdiff_t>(i), std::move(a.p));
  } else {
    own.packets.insert(own.packets.begin() + static_cast<ptrdiff_t>(i), a.p);
  }
  own.carried = false;
  advance(own, i, a.where);

  PushResult res;
  if (i > 0) {
    keep(own, i);
    res.buffered = true;
  } else if (a.where == Place::kGap) {
    keep(own, 0);
    own.headWaits = true;
    res.buffered = true;
  } else {
    TcpReader reader(own);
    DecoderResponse answer = deliver(isReq, ts, &reader);
    if (answer == DecoderResponse::kConsumed || (isReq && answer == DecoderResponse::kStopTracking)) {
      own.Empty();
      res.stop = isReq && answer == DecoderResponse::kStopTracking;
    } else {
      keep(own, 0);
      res.buffered = true;
    }
  }
  if (!Carried(a.other)) a.other.Empty();
  if (isReq) {
    processingResponse_ = false;
    if (end == seq || nextSequenceNumber_ == 0 || SeqBefore(nextSequenceNumber_, end)) nextSequenceNumber_ = end;
  } else {
    processingResponse_ = true;
  }
  return res;
}

// settleRun ends a run of one direction without losing what it holds: its
// list is handed over whole, or, when the handler needs more, carried.
bool tcpConnection::settleRun(bool isRequest, uint32_t peerAck) {
  tcpStream& s = isRequest ? request_ : response_;
  if (handOverWhole(isRequest)) return true;
  if (!Carriable(s, peerAck)) return false;
  s.carried = true;
  return true;
}

// handOverWhole hands one direction's list to the handler for as long as it
// makes progress; true when the handler consumed all of it.
bool tcpConnection::handOverWhole(bool isRequest) {
  tcpStream& s = isRequest ? request_ : response_;
  bool first = true;
  while (!s.packets.empty()) {
    const size_t before = s.packets.size();
    TcpReader reader(s);
    const uint32_t readable = reader.PayloadStats().readablePkts;
    if (readable == 0) return false;
    offer(isRequest, first ? s.packets[readable - 1].Timestamp : WallTime{}, &reader);
    first = false;
    if (!s.packets.empty() && s.packets.size() >= before) return false;
  }
  return true;
}

// flushList hands a list of several packets over again (without the
// incomplete-payload reports), as long as the handler keeps consuming.
void tcpConnection::flushList(bool isRequest) {
  tcpStream& s = isRequest ? request_ : response_;
  if (s.packets.size() > 1) {
    for (size_t b = s.packets.size();;) {
      if (s.packets.front().Payload.empty()) break;
      TcpReader reader(s);
      offer(isRequest, s.packets[b - 1].Timestamp, &reader);
      const size_t now = s.packets.size();
      if (now >= b || now == 0) break;
      b = now;
    }
  }
  s.Empty();
}

void tcpConnection::pushFIN(FinOptions o) {
  if (!o.report) {
    flushList(true);
    flushList(false);
    return;
  }
  // Forced partial sends always shrink the list or empty it; the length check
  // only guards against a list whose head holds nothing readable.
  auto drain = [&](bool isRequest, bool withTime) {
    tcpStream& s = isRequest ? request_ : response_;
    size_t before = s.packets.size();
    partialSendStatus st = sendPartialPayload({.isRequest = isRequest, .force = true, .withTime = withTime});
    while (st != partialSendStatus::kEmpty && s.packets.size() < before) {
      before = s.packets.size();
      st = sendPartialPayload({.isRequest = isRequest, .force = true});
    }
  };
  const bool requestHeld = !request_.packets.empty();
  if (requestHeld) drain(true, true);
  request_.Empty();
  if (o.requestOnly) {
    response_.Empty();
    return;
  }
  if (!requestHeld && !response_.packets.empty()) drain(false, o.responseTime);
  handler_->OnResponse(WallTime{}, nullptr);
  response_.Empty();
}

partialSendStatus tcpConnection::sendPartialPayload(PartialSend o) {
  tcpStream& s = o.isRequest ? request_ : response_;
  if (s.packets.empty()) return partialSendStatus::kEmpty;
  TcpReader reader(s);
  const PayloadCounts pc = reader.PayloadStats();
  const uint32_t c = pc.unread, r = pc.readablePkts;
  // A head emptied by an overload has no readable packet and so no time.
  const WallTime t = o.withTime && r > 0 ? s.packets[r - 1].Timestamp : WallTime{};
  offer(o.isRequest, t, &reader);
  if (s.packets.size() != c) return s.packets.empty() ? partialSendStatus::kEmpty : partialSendStatus::kSome;
  if (!o.force && c - r <= 16) return partialSendStatus::kWaiting;
  s.packets.erase(s.packets.begin(),
                  s.packets.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(r, s.packets.size())));
  ++forcedDrops_;
  deliver(o.isRequest, t, nullptr);
  if (s.packets.empty()) return partialSendStatus::kEmpty;
  // Nothing was dropped: trying again would only repeat this call.
  if (r == 0) return partialSendStatus::kSome;
  return sendPartialPayload({.isRequest = o.isRequest}) == partialSendStatus::kEmpty ? partialSendStatus::kEmpty
                                                                                     : partialSendStatus::kSome;
}

void tcpConnection::close(bool report) {
  const SyncStatus status = syncStatus_.load();
  if (status == SyncStatus::kSync || status == SyncStatus::kSyncStopped) {
    try {
      if (status == SyncStatus::kSync) pushFIN({.report = report});
      clearExchange();
    } catch (...) {
      // The connection is going away; what its handler raises goes with it.
    }
    handler_.reset();
    request_.Empty();
    response_.Empty();
    syncStatus_.store(SyncStatus::kClosed);
  } else if (status == SyncStatus::kAsync || status == SyncStatus::kAsyncStopped) {
    syncStatus_.store(SyncStatus::kClosing);
    enqueue(std::nullopt);
  }
}

void tcpConnection::stopTracking(runtime::Chan<ConnectionState>* events) {
  SyncStatus expected = SyncStatus::kSync;
  bool moved = syncStatus_.compare_exchange_strong(expected, SyncStatus::kSyncStopped);
  if (!moved) {
    expected = SyncStatus::kAsync;
    moved = syncStatus_.compare_exchange_strong(expected, SyncStatus::kAsyncStopped);
  }
  if (moved) {
    request_.Empty();
    response_.Empty();
  }
  if (events != nullptr) events->Send(ConnectionState::kHandlerStopped);
}

}  // namespace qb::proto::tcp::sniffer
