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

}  // namespace

void CassaConnectionState::OnClear() {
  // The sniffer dropped both directions' packets: saved positions point
  // into bytes that are gone.
  reqOffset.Reset();
  rspOffset.Reset();
}

void CassaConnectionState::OnConninfo(const common::MetricAgentData&) {}

void CassaConnectionState::OnReset() {}

DecoderResponse CassaConnectionState::OnRequest(WallTime ts, TcpReader* reader) {
  if (origin.empty() && reader != nullptr) origin = reader->GetOrigin();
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
  try {
    try {
      reader.Load(offset);
    } catch (const runtime::Fault& f) {
      // The packets under a saved position were dropped behind our back.
      log::Debugf("{%s} stale offset %v reset: %v", origin, OffsetText(offset), f.message());
      offset.Reset();
      reader.Load(offset);
    }
    return processLoop(reader, offset, isRequest) ? DecoderResponse::kConsumed : DecoderResponse::kKeepBuffering;
  } catch (const runtime::QueueClosed&) {
    throw;
  } catch (...) {
    auto e = std::current_exception();
    log::Warnln("Recovered from panic:", runtime::FaultText(e), runtime::FaultStack(e));
    offset.Reset();
    reader.Clear();
    return DecoderResponse::kConsumed;
  }
}

bool CassaConnectionState::processLoop(TcpReader& reader, Offset& offset, bool isRequest) {
  int handled = 0;
  for (;;) {
    auto fr = getFrame(reader, compressAlgo, isRequest);
    if (!fr) {
      if (fr.error().IsEof()) {
        if (reader.RemainingBytes() > 0) {
          offset = reader.TrimAndSave();
          if (Debugging()) log::Debugf("##### setting new offset %#v", OffsetText(offset));
          return false;
        }
      } else {
        log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin, isRequest, handled,
                    reader.RemainingBytes(), fr.error());
      }
      break;
    }
    ++handled;
    cassaFrame& frame = fr->frame;
    const size_t bodyLen = frame.body.size();
    if (isRequest) {
      handleRequest(frame, *fr->desc);
    } else {
      handleResponse(frame, *fr->desc);
    }
    log::Debugf("{%s} got request=%v %s streamId=%d bodyLen=%d", origin, isRequest, fr->desc->name, frame.stream,
                bodyLen);
  }
  offset.Reset();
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
  log::Debugln(">>>>> ADDING STREAM", stream, "with a", desc.name, "(request)");
  if (!pendingEvents) pendingEvents = std::make_unique<PendingMap>();
  (*pendingEvents)[stream] = std::move(out.state);
  hold(stream, bytes);
}

void CassaConnectionState::hold(uint16_t stream, size_t bytes) {
  release(stream);
  const uint64_t serial = nextSerial_++;
  held_[stream] = Held{serial, bytes};
  arrival_.emplace(serial, stream);
  heldBytes_ += bytes;
  while (held_.size() > 1 && (held_.size() > kMaxPendingRequests || heldBytes_ > kMaxPendingBytes)) {
    const uint16_t oldest = arrival_.begin()->second;
    log::Debugln(">>>>> EVICTING STREAM", oldest, "of", held_.size(), "pending,", heldBytes_, "bytes");
    if (pendingEvents && pendingEvents->count(oldest) != 0) {
      sendEvent(oldest);
    } else {
      release(oldest);
    }
  }
}

void CassaConnectionState::release(uint16_t stream) {
  auto it = held_.find(stream);
  if (it == held_.end()) return;
  arrival_.erase(it->second.serial);
  heldBytes_ -= it->second.bytes;
  held_.erase(it);
}

void CassaConnectionState::handleResponse(const cassaFrame& frame, const opcodeDesc& desc) {
  const uint16_t stream = frame.stream;
  auto it = pendingEvents ? pendingEvents->find(stream) : decltype(pendingEvents->find(stream)){};
  if (!pendingEvents || it == pendingEvents->end()) {
    log::Debugln("!!! response", stream,
                 "does not match a request; len pendingEvents =", pendingEvents ? pendingEvents->size() : 0);
    return;
  }
  if (desc.procRsp == nullptr) {
    log::Debugln("!!! procRsp not avail for", desc.name, "->", desc.name, "for stream", stream);
    return;
  }
  Reply reply = desc.procRsp(frame);
  procResponseAction action = it->second ? it->second->processResponse(reply, *this) : procResponseAction::kForget;
  if (action == procResponseAction::kSendEvents) {
    log::Debugln("!!! procRsp", desc.name, "caused a sendEvent for stream", stream);
    sendEvent(stream);
  } else {
    log::Debugln("!!! procRsp", desc.name, "remove request for stream", stream);
    pendingEvents->erase(stream);
    release(stream);
  }
}

void CassaConnectionState::sendEvent(uint16_t stream) {
  if (!pendingEvents) return;
  auto it = pendingEvents->find(stream);
  if (it == pendingEvents->end()) return;
  std::unique_ptr<pendingState> st = std::move(it->second);
  pendingEvents->erase(it);
  release(stream);
  if (!st) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent");
    return;
  }
  EventList events = st->getQueryEvents(*this);
  if (events.empty()) {
    log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent [nil]");
    return;
  }
  for (auto& e : events) {
    if (Debugging()) log::Debugf("DELETING STREAM %d from sendEvent; new evt: %#v", stream, e->String());
    Events->Send(std::move(e));
  }
}

void CassaConnectionState::sendEvents() {
  size_t entries = 0, sent = 0;
  if (pendingEvents) {
    auto pending = std::move(pendingEvents);
    pendingEvents = std::make_unique<PendingMap>();
    held_.clear();
    arrival_.clear();
    heldBytes_ = 0;
    for (auto& [stream, st] : *pending) {
      ++entries;
      if (!st) continue;
      for (auto& e : st->getQueryEvents(*this)) {
        Events->Send(std::move(e));
        ++sent;
      }
    }
  }
  log::Debugf(">>>>> DELETED %d streams, sent %d events", entries, sent);
  if (!pendingEvents) pendingEvents = std::make_unique<PendingMap>();
}

tcp::sniffer::TcpConnectionHandlerFactory connectionHandlerFactory(EventQueue* events) {
  return [events]() -> std::unique_ptr<tcp::sniffer::TcpConnectionHandler> {
    return std::make_unique<CassaConnectionState>(events);
  };
}

}  // namespace qb::proto::ruruz
