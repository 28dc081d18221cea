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
  if (reader != nullptr) (isRequest ? request : response).headWaits = false;
  return isRequest ? handler->OnRequest(ts, reader) : handler->OnResponse(ts, reader);
}

void tcpConnection::emptyPayloads(tcpStream& s) {
  for (TcpPacket& p : s.packets) p.ClearPayload();
}

PushResult tcpConnection::pushPacket(TcpPacket& p, bool report, bool captureResponses) {
  const bool isReq = p.IsRequest;
  tcpStream& own = isReq ? request : response;
  tcpStream& other = isReq ? response : request;
  const int64_t limit = StreamLengthLimit();
  size_t n = own.packets.size();
  size_t i = 0;

  if (!captureResponses) {
    if ((p.Flags & kSYN) == 0) p.AckSeq = own.lastAck;
    if (!isReq) {
      sendPartialPayload(true, false, true);
      handler->OnResponse(p.Timestamp, nullptr);
      return {};
    }
  }

  // Retransmitted bytes are dropped before they can end a run or be read a
  // second time; a segment behind a gap waits for the gap to fill.
  const bool syn = (p.Flags & kSYN) != 0;
  Place where = Place::kInOrder;
  if (!syn) {
    // The server's bytes begin where the client's acknowledgements say,
    // even when the first of them to be captured lies behind a gap.
    if (!isReq && !response.tracked && request.tracked) Follow(response, request.lastAck);
    where = place(own, p);
    if (where == Place::kRepeat) return {};
  }

  // A packet that carries on where its direction's list ends, sent after
  // peer bytes that the capture saw, continues what the list holds, even
  // across a run of the other direction.
  const bool continues = !own.packets.empty() && where == Place::kInOrder && EndOf(own.packets.back()) == p.Seq &&
                         !SeqBefore(p.AckSeq, own.packets.back().AckSeq) && AcksOnlySeen(other, p.AckSeq) &&
                         (limit <= 0 || n < static_cast<uint64_t>(limit));
  const bool newRun = (!other.packets.empty() && !Carried(other)) || (p.AckSeq != own.lastAck && !continues) ||
                      (isReq && processingResponse);
  if (!newRun) {
    if (report && limit > 0 && n == static_cast<uint64_t>(limit) && HasPayload(own)) {
      if (sendPartialPayload(isReq, true, true) != kPartialWaiting && own.packets.size() != n) {
        n = own.packets.size();
      }
    }
    if (n == 0) {
      if (p.Seq == own.lastSeq && own.lastSeq != 0) return {};
      own.lastSeq = p.Seq;
      i = 0;
    } else if (limit != 0 && n >= static_cast<uint64_t>(limit)) {
      if (HasPayload(own)) emptyPayloads(own);
      return {};
    } else if (where != Place::kElsewhere && SeqBefore(own.packets.back().Seq, p.Seq)) {
      own.lastSeq = p.Seq;
      i = n;
    } else {
      if (where != Place::kElsewhere) {
        auto it = std::lower_bound(own.packets.begin(), own.packets.end(), p.Seq,
                                   [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
        i = static_cast<size_t>(it - own.packets.begin());
        if (it != own.packets.end() && it->Seq == p.Seq) return {};
      }
      // In front of bytes already handed over, or far from them: the peer
      // started another stream, start over. In front of a head that waits
      // behind a gap, the packet fills it.
      if (where == Place::kElsewhere || (i == 0 && !own.headWaits)) {
        pushFIN(report, false, false);
        handler->OnClear();
        processingResponse = false;
        other.Empty();
        nextSequenceNumber = 0;
        n = 0;
        Follow(own, p.Seq);
        where = Place::kInOrder;
      }
    }
  } else {
    bool joins = continues;
    if (joins && !other.packets.empty() && !(report && settleRun(!isReq, p.AckSeq))) joins = false;
    if (joins) {
      own.carried = false;
    } else if (request.packets.empty() && response.packets.empty()) {
      if (isReq || processingResponse) {
        // A new acknowledgement number says that the peer sent data in
        // between, lost to the capture unless its bytes were seen.
        if (isReq != processingResponse && own.lastAck != p.AckSeq && !AcksOnlySeen(other, p.AckSeq)) {
          pushFIN(report, true, false);
        }
        handler->OnReset();
        processingResponse = false;
      }
    } else {
      bool requestOnly = false;
      if (!isReq && own.packets.empty() && !processingResponse) {
        if (own.lastAck == 0 || AcksOnlySeen(request, p.AckSeq)) {
          requestOnly = true;
        } else if (SeqBefore(own.lastAck, p.AckSeq)) {
          TcpReader r(request);
          requestOnly = p.AckSeq - own.lastAck == r.RemainingBytes();
        }
      }
      // A request that finds an answer buffered ends nothing else when the
      // answer can be read whole or its rest may still come: the other
      // requests in flight on a pipelined connection still wait for theirs.
      // The same holds for a request whose rest may still come when an
      // answer to an earlier one arrives. Only what is lost ends them.
      const bool settled =
          report && own.packets.empty() &&
          (isReq ? settleRun(false, p.AckSeq)
                 : (requestOnly || Carried(request)) && Carriable(request, p.AckSeq) && settleRun(true, p.AckSeq));
      if (!settled) pushFIN(report, true, requestOnly);
      if (isReq) {
        handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (n > 0 || processingResponse) {
        handler->OnReset();
        processingResponse = false;
      }
    }
    if (!Carried(other)) other.Empty();
    own.lastAck = p.AckSeq;
    own.lastSeq = p.Seq;
    n = own.packets.size();
    i = n;
  }

  if (syn) {
    pushFIN(report, false, false);
    handler->OnClear();
    processingResponse = false;
    Follow(own, p.Seq + 1);
    if (isReq) nextSequenceNumber = p.Seq + 1;
    return {};
  }

  const uint32_t seq = p.Seq;
  const uint32_t end = seq + static_cast<uint32_t>(p.Payload.size());
  const uint32_t ackSeq = p.AckSeq;
  const WallTime ts = p.Timestamp;

  // A response that acknowledges less than the request bytes captured comes
  // from a server still waiting for some of them (lost on the way, to be
  // retransmitted); one that acknowledges more answers bytes never seen.
  const bool answersSeen =
      ackSeq == nextSequenceNumber ||
      (nextSequenceNumber != 0 && SeqBefore(ackSeq, nextSequenceNumber) && AcksOnlySeen(request, ackSeq));
  if (!isReq && !answersSeen) {
    if (!request.packets.empty() || !response.packets.empty()) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
          nextSequenceNumber, ackSeq, i, n, other.packets.size());
    }
    pushFIN(report, true, false);
    handler->OnReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }

  // A saved packet came through a connection queue and is ours to move.
  if (p.Saved) {
    own.packets.insert(own.packets.begin() + static_cast<ptrdiff_t>(i), std::move(p));
  } else {
    own.packets.insert(own.packets.begin() + static_cast<ptrdiff_t>(i), p);
  }

  own.carried = false;
  advance(own, i, where);

  PushResult res;
  if (i > 0) {
    keep(own, i);
    res.buffered = true;
  } else if (where == Place::kGap) {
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
  if (!Carried(other)) other.Empty();
  if (isReq) {
    processingResponse = false;
    if (end == seq || nextSequenceNumber == 0 || SeqBefore(nextSequenceNumber, end)) nextSequenceNumber = end;
  } else {
    processingResponse = true;
  }
  return res;
}

// settleRun ends a run of one direction without losing what it holds: its
// list is handed over whole, or, when the handler needs more, carried.
bool tcpConnection::settleRun(bool isRequest, uint32_t peerAck) {
  tcpStream& s = isRequest ? request : response;
  if (handOverWhole(isRequest)) return true;
  if (!Carriable(s, peerAck)) return false;
  s.carried = true;
  return true;
}

// handOverWhole hands one direction's list to the handler for as long as it
// makes progress; true when the handler consumed all of it.
bool tcpConnection::handOverWhole(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  bool first = true;
  while (!s.packets.empty()) {
    const size_t before = s.packets.size();
    TcpReader reader(s);
    const uint32_t readable = reader.PayloadStats().readablePkts;
    if (readable == 0) return false;
    deliver(isRequest, first ? s.packets[readable - 1].Timestamp : WallTime{}, &reader);
    processingResponse = !isRequest;
    first = false;
    if (!s.packets.empty() && s.packets.size() >= before) return false;
  }
  return true;
}

// flushList hands a list of several packets over again (without the
// incomplete-payload reports), as long as the handler keeps consuming.
void tcpConnection::flushList(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  if (s.packets.size() > 1) {
    for (size_t b = s.packets.size();;) {
      if (s.packets.front().Payload.empty()) break;
      TcpReader reader(s);
      deliver(isRequest, s.packets[b - 1].Timestamp, &reader);
      processingResponse = !isRequest;
      const size_t now = s.packets.size();
      if (now >= b || now == 0) break;
      b = now;
    }
  }
  s.Empty();
}

void tcpConnection::pushFIN(bool report, bool responseTime, bool requestOnly) {
  if (!report) {
    flushList(true);
    flushList(false);
    return;
  }
  // Forced partial sends always shrink the list or empty it; the length check
  // only guards against a list whose head holds nothing readable.
  auto drain = [&](bool isRequest, bool timeFlag) {
    tcpStream& s = isRequest ? request : response;
    size_t before = s.packets.size();
    partialSendStatus st = sendPartialPayload(isRequest, true, timeFlag);
    while (st != kPartialEmpty && s.packets.size() < before) {
      before = s.packets.size();
      st = sendPartialPayload(isRequest, true, false);
    }
  };
  const bool requestHeld = !request.packets.empty();
  if (requestHeld) drain(true, true);
  request.Empty();
  if (requestOnly) {
    response.Empty();
    return;
  }
  if (!requestHeld && !response.packets.empty()) drain(false, responseTime);
  handler->OnResponse(WallTime{}, nullptr);
  response.Empty();
}

partialSendStatus tcpConnection::sendPartialPayload(bool isRequest, bool force, bool timeFlag) {
  tcpStream& s = isRequest ? request : response;
  if (s.packets.empty()) return kPartialEmpty;
  TcpReader reader(s);
  const PayloadCounts pc = reader.PayloadStats();
  const uint32_t c = pc.unread, r = pc.readablePkts;
  // A head emptied by an overload has no readable packet and so no time.
  const WallTime t = timeFlag && r > 0 ? s.packets[r - 1].Timestamp : WallTime{};
  deliver(isRequest, t, &reader);
  processingResponse = !isRequest;
  if (s.packets.size() != c) return s.packets.empty() ? kPartialEmpty : kPartialSome;
  if (!force && c - r <= 16) return kPartialWaiting;
  s.packets.erase(s.packets.begin(), s.packets.begin() + std::min<size_t>(r, s.packets.size()));
  deliver(isRequest, t, nullptr);
  if (s.packets.empty()) return kPartialEmpty;
  // Nothing was dropped: trying again would only repeat this call.
  if (r == 0) return kPartialSome;
  return sendPartialPayload(isRequest, false, false) == kPartialEmpty ? kPartialEmpty : kPartialSome;
}

void tcpConnection::close(bool report) {
  uint32_t status = syncStatus.load();
  if (status == kSync || status == kSyncStopped) {
    try {
      if (status == kSync) pushFIN(report, false, false);
      handler->OnClear();
      processingResponse = false;
    } catch (...) {
      // The connection is going away; what its handler raises goes with it.
    }
    handler.reset();
    request.Empty();
    response.Empty();
    syncStatus.store(kClosed);
  } else if (status == kAsync || status == kAsyncStopped) {
    syncStatus.store(kClosing);
    enqueue(std::nullopt);
  }
}

void tcpConnection::enqueue(QueuedPacket entry) {
  try {
    pktChan->Send(std::move(entry));
  } catch (const runtime::QueueClosed&) {
    // The task has ended (by a fault): nobody will read the packet.
  }
}

bool tcpConnection::stopTracking() {
  uint32_t expected = kSync;
  if (syncStatus.compare_exchange_strong(expected, kSyncStopped)) return true;
  expected = kAsync;
  return syncStatus.compare_exchange_strong(expected, kAsyncStopped);
}

}  // namespace qb::proto::tcp::sniffer
