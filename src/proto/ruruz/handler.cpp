#include "proto/ruruz/handler.h"

#include <exception>

#include "log/log.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::proto::ruruz {
namespace {

using tcp::sniffer::DecoderResponse;
using tcp::sniffer::Offset;
using tcp::sniffer::TcpReader;

std::string OffsetText(const Offset& o) {
  return runtime::Format("sniffer.Offset{packetIx:%d, packetOffset:%d}", o.packetIx, o.packetOffset);
}

bool Debugging() { return log::CurrentLevel() >= log::kDebug; }

// FrameTrim gives back, when it goes, the room of a body too long to keep:
// on every way out of a frame's read and handling, success, failure or a
// throw, so that a failed frame's room stays no more than a handled one's.
class FrameTrim {
 public:
  explicit FrameTrim(FrameResult& frame) : frame_(frame) {}
  FrameTrim(const FrameTrim&) = delete;
  FrameTrim& operator=(const FrameTrim&) = delete;
  ~FrameTrim() { trimFrame(frame_); }

 private:
  FrameResult& frame_;
};

}  // namespace

FrameResult& ResponseFrame() {
  thread_local FrameResult frame;
  return frame;
}

namespace {

// RequestFrame is the decoding thread's frame that requests are read into.
// Unlike a response's, a request's body never keeps the room of the last
// one (see getFrame); the frame is the thread's so that a delivery does not
// make and unmake one.
FrameResult& RequestFrame() {
  thread_local FrameResult frame;
  return frame;
}

}  // namespace

void CassaConnectionState::OnClear() {
  // The sniffer dropped both directions' packets: saved positions point
  // into bytes that are gone, and what follows may start another stream.
  reqOffset.Reset();
  rspOffset.Reset();
  reqWaiting = {};
  rspWaiting = {};
}

void CassaConnectionState::OnConninfo(const common::MetricAgentData&) {}

void CassaConnectionState::OnReset() {}

DecoderResponse CassaConnectionState::OnRequest(WallTime ts, TcpReader* reader) {
  if (origin.empty() && reader != nullptr) {
    origin = reader->GetOrigin();
    ipv6 = reader->IsIPv6();
  }
  if (Debugging()) {
    log::Debugf(state == 0 ? "{%s} #### OnRequest state %d ofs=%v INIT->RESET reader=%t"
                           : "{%s} #### OnRequest state %d ofs=%v reader=%t",
                origin, state, OffsetText(reqOffset), reader != nullptr);
  }
  state = 1;
  if (reader == nullptr) {
    log::Debugf("$$$$ OnRequest sniffer signals incomplete payload; reset");
    reqOffset.Reset();
    return DecoderResponse::kConsumed;
  }
  onRequestTs = ts;
  return deliver(*reader, reqOffset, true);
}

DecoderResponse CassaConnectionState::OnResponse(WallTime ts, TcpReader* reader) {
  if (Debugging()) {
    log::Debugf("{%s} #### OnResponse state %d ofs=%v reader=%t", origin, state, OffsetText(rspOffset),
                reader != nullptr);
  }
  if (reader == nullptr) {
    log::Debugf("$$$$ OnResponse sniffer signals incomplete payload; reset");
    rspOffset.Reset();
    sendEvents();
    return DecoderResponse::kConsumed;
  }
  onResponseTs = ts;
  return deliver(*reader, rspOffset, false);
}

DecoderResponse CassaConnectionState::deliver(TcpReader& reader, Offset& offset, bool isRequest) {
  WaitingFrame& waiting = isRequest ? reqWaiting : rspWaiting;
  try {
    try {
      reader.Load(offset);
    } catch (const runtime::Fault& f) {
      // The packets under a saved position were dropped behind our back.
      log::Debugf("{%s} stale offset %v reset: %v", origin, OffsetText(offset), f.message());
      offset.Reset();
      reader.Load(offset);
    }
    if (!skipLostRest(reader, waiting, isRequest)) {
      offset.Reset();
      reader.Clear();
      return DecoderResponse::kConsumed;
    }
    return processLoop(reader, offset, waiting, isRequest) ? DecoderResponse::kConsumed
                                                           : DecoderResponse::kKeepBuffering;
  } catch (const runtime::QueueClosed&) {
    throw;
  } catch (...) {
    auto e = std::current_exception();
    log::Warnln("Recovered from panic:", runtime::FaultText(e), runtime::FaultStack(e));
    offset.Reset();
    waiting = {};
    reader.Clear();
    return DecoderResponse::kConsumed;
  }
}

bool CassaConnectionState::skipLostRest(TcpReader& reader, WaitingFrame& waiting, bool isRequest) {
  if (waiting.length == 0) return true;
  // Sequence numbers wrap; the difference counts from the frame's start.
  const uint32_t into = reader.GetSeq() - waiting.seq;
  if (into == 0) return true;  // the frame's start is still there
  if (into >= waiting.length) {
    waiting = {};
    return true;
  }
  const uint32_t rest = waiting.length - into;
  log::Debugf("{%s} req=%v skipping up to %d bytes of a frame whose first %d bytes were dropped", origin, isRequest,
              rest, into);
  if (!reader.Seek(rest, 1).err.ok()) return false;
  waiting = {};
  return true;
}

bool CassaConnectionState::processLoop(TcpReader& reader, Offset& offset, WaitingFrame& waiting, bool isRequest) {
  int handled = 0;
  FrameResult& fr = isRequest ? RequestFrame() : ResponseFrame();
  for (;;) {
    // A delivery ends, as a rule, where its last frame ends: once every byte
    // is read there is no other frame to try.
    if (reader.RemainingBytes() == 0) break;
    const FrameTrim trim(fr);
    runtime::Status got = getFrame(reader, compressAlgo, isRequest, fr);
    if (!got) {
      if (got.error().IsEof()) {
        if (reader.RemainingBytes() > 0) {
          offset = reader.TrimAndSave();
          waiting = {fr.needed == 0 ? 0 : reader.GetSeq(), fr.needed};
          if (Debugging()) log::Debugf("##### setting new offset %#v", OffsetText(offset));
          return false;
        }
      } else {
        log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin, isRequest, handled,
                    reader.RemainingBytes(), got.error());
      }
      break;
    }
    cassaFrame& frame = fr.frame;
    const size_t bodyLen = frame.body.size();
    if (isRequest) {
      handleRequest(frame, *fr.desc);
    } else if (runtime::Status s = handleResponse(fr); !s) {
      log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin, isRequest, handled,
                  reader.RemainingBytes(), s.error());
      break;
    }
    ++handled;
    log::Debugf("{%s} got request=%v %s streamId=%d bodyLen=%d", origin, isRequest, fr.desc->name, frame.stream,
                bodyLen);
  }
  offset.Reset();
  waiting = {};
  reader.Clear();
  return true;
}

void CassaConnectionState::handleRequest(cassaFrame& frame, const opcodeDesc& desc) {
  const uint16_t stream = frame.stream;
  sendEvent(stream);
  if (desc.procReq == nullptr) return;
  const size_t bytes = frame.body.size();
  ReqOutcome out = desc.procReq(frame);
  if (!out.keep) return;
  if (Debugging()) log::Debugln(">>>>> ADDING STREAM", stream, "with a", desc.name, "(request)");
  if (!pendingEvents) pendingEvents = std::make_unique<PendingMap>();
  pendingEvents->insert(stream, std::move(out.state), bytes);
  while (pendingEvents->size() > 1 &&
         (pendingEvents->size() > kMaxPendingRequests || pendingEvents->bytes() > kMaxPendingBytes)) {
    const uint16_t oldest = pendingEvents->oldest();
    log::Debugln(">>>>> EVICTING STREAM", oldest, "of", pendingEvents->size(), "pending,", pendingEvents->bytes(),
                 "bytes");
    sendEvent(oldest);
  }
}

runtime::Status CassaConnectionState::handleResponse(FrameResult& fr) {
  const opcodeDesc& desc = *fr.desc;
  const uint16_t stream = fr.frame.stream;
  pendingState* st = nullptr;
  if (!pendingEvents || !pendingEvents->find(stream, &st)) {
    log::Debugln("!!! response", stream,
                 "does not match a request; len pendingEvents =", pendingEvents ? pendingEvents->size() : 0);
    return {};
  }
  if (desc.procRsp == nullptr) {
    log::Debugln("!!! procRsp not avail for", desc.name, "->", desc.name, "for stream", stream);
    return {};
  }
  Reply reply = desc.procRsp(fr.frame);
  if (fr.frame.partial && !readOnFirstPart(reply)) {
    if (runtime::Status s = wholeBody(fr); !s) return s;
    reply = desc.procRsp(fr.frame);
  }
  procResponseAction action = st ? st->processResponse(reply, *this) : procResponseAction::kForget;
  if (action == procResponseAction::kSendEvents) {
    log::Debugln("!!! procRsp", desc.name, "caused a sendEvent for stream", stream);
    sendEvent(stream);
  } else {
    log::Debugln("!!! procRsp", desc.name, "remove request for stream", stream);
    std::unique_ptr<pendingState> gone;
    pendingEvents->take(stream, &gone);
  }
  return {};
}

void CassaConnectionState::sendEvent(uint16_t stream) {
  // Every request asks first for a stale exchange on its stream, and most
  // find the table empty.
  if (!pendingEvents || pendingEvents->size() == 0) return;
  std::unique_ptr<pendingState> st;
  if (!pendingEvents->take(stream, &st)) return;
  if (!st) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent");
    return;
  }
  events_.clear();
  st->getQueryEvents(*this, events_);
  if (events_.empty()) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent [nil]");
    return;
  }
  for (auto& e : events_) {
    if (Debugging()) log::Debugf("DELETING STREAM %d from sendEvent; new evt: %#v", stream, e->String());
    Events->Send(std::move(e));
  }
  events_.clear();
}

void CassaConnectionState::sendEvents() {
  size_t entries = 0, sent = 0;
  if (pendingEvents) {
    auto pending = std::move(pendingEvents);
    pendingEvents = std::make_unique<PendingMap>();
    pending->forEach([&](pendingState* st) {
      ++entries;
      if (st == nullptr) return;
      events_.clear();
      st->getQueryEvents(*this, events_);
      for (auto& e : events_) {
        Events->Send(std::move(e));
        ++sent;
      }
      events_.clear();
    });
  }
  log::Debugf(">>>>> DELETED %d streams, sent %d events", entries, sent);
  if (!pendingEvents) pendingEvents = std::make_unique<PendingMap>();
}

tcp::sniffer::TcpConnectionHandlerFactory connectionHandlerFactory(query::EventQueue* events) {
  return [events]() -> std::unique_ptr<tcp::sniffer::TcpConnectionHandler> {
    return std::make_unique<CassaConnectionState>(events);
  };
}

}  // namespace qb::proto::ruruz
