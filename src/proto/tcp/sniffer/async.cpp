// Connections on tasks of their own: the capture task only queues their
// packets; the task runs the reassembly and a timer that hands over data that
// stays buffered when no direction change comes.

#include <chrono>

#include "log/log.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/fault.h"
#include "runtime/go.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using runtime::Duration;
using Sniffer = std::shared_ptr<TcpConnectionSniffer>;

namespace {

constexpr size_t kQueueCapacity = 100;
constexpr Duration kFirstWait = std::chrono::milliseconds(200);
constexpr Duration kForceAfter = std::chrono::seconds(5);

}  // namespace

void tcpConnection::setAsyncMode(const Sniffer& sniffer) {
  syncStatus.exchange(kAsync);
  sniffer->activeAsyncConns_.fetch_add(1);
  pktChan = std::make_shared<runtime::Chan<QueuedPacket>>(kQueueCapacity);
  runtime::Go("tcpConnection " + std::to_string(key),
              [self = shared_from_this(), sniffer] { self->pktProcessorFunc(sniffer); });
}

PushResult tcpConnection::push(const Sniffer& sniffer, TcpPacket& p) {
  PushResult res = pushPacket(p, sniffer->reportIncompletePayload, sniffer->captureResponses_);
  if (res.stop) {
    if (stopTracking()) {
      request.Empty();
      response.Empty();
    }
    sniffer->sendEvent(ConnectionState::kHandlerStopped);
  }
  return res;
}

void tcpConnection::plainLoop(const Sniffer& sniffer, bool& stopped) {
  for (;;) {
    std::optional<QueuedPacket> e = pktChan->Recv();
    if (!e || !e->has_value()) return;
    if (stopped) continue;
    if (push(sniffer, **e).stop) stopped = true;
  }
}

void tcpConnection::timedLoop(const Sniffer& sniffer, bool& stopped) {
  runtime::Clock& clock = *sniffer->clock;
  Duration wait{0};   // zero: nothing left buffered, wait for packets only
  bool grew = false;  // the waiting direction received more since the last offer
  bool waitingIsRequest = true;
  for (;;) {
    if (wait == Duration::zero()) {
      std::optional<QueuedPacket> e = pktChan->Recv();
      if (!e || !e->has_value()) return;
      if (stopped) continue;
      TcpPacket& p = **e;
      const bool isReq = p.IsRequest;
      PushResult res = push(sniffer, p);
      if (res.stop) {
        stopped = true;
      } else if (res.buffered) {
        wait = kFirstWait;
        grew = false;
        waitingIsRequest = isReq;
      }
      continue;
    }
    runtime::RecvResult<QueuedPacket> r = pktChan->RecvUntil(clock.Mono() + wait, clock);
    if (r.closed()) return;
    if (r.ok()) {
      if (!r.value->has_value()) return;
      TcpPacket& p = **r.value;
      const bool isReq = p.IsRequest;
      PushResult res = push(sniffer, p);
      if (res.stop) {
        stopped = true;
        wait = Duration::zero();
      } else if (res.buffered) {
        if (isReq == waitingIsRequest) {
          grew = true;
        } else {
          wait = kFirstWait;
          grew = false;
          waitingIsRequest = isReq;
        }
      } else {
        wait = Duration::zero();
        grew = false;
        waitingIsRequest = isReq;
      }
      continue;
    }
    // The wait ran out with nothing new.
    if (!grew && wait <= kForceAfter) {
      wait *= 2;
      continue;
    }
    switch (sendPartialPayload(waitingIsRequest, wait > kForceAfter, true)) {
      case kPartialWaiting:
        wait *= 2;
        break;
      case kPartialSome:
        wait = kFirstWait;
        break;
      case kPartialEmpty:
        wait = Duration::zero();
        break;
      default:
        throw runtime::Fault("sendPartialPayload unknown res");
    }
    grew = false;
  }
}

void tcpConnection::pktProcessorFunc(const Sniffer& sniffer) {
  bool stopped = false;
  std::exception_ptr fault;
  try {
    if (sniffer->reportIncompletePayload) {
      timedLoop(sniffer, stopped);
    } else {
      plainLoop(sniffer, stopped);
    }
  } catch (...) {
    fault = std::current_exception();
  }
  try {
    if (fault) {
      log::Warnln("Recovered from panic:", sniffer->device(), runtime::FaultText(fault), runtime::FaultStack(fault));
      sniffer->forgetConnection(*this);
    }
    if (!stopped) pushFIN(sniffer->reportIncompletePayload, true, false);
    handler->OnClear();
    processingResponse = false;
  } catch (...) {
    // The connection is ending; a second fault changes nothing about that.
  }
  // Marked closed before the queue closes, so the capture stops queueing;
  // a put already waiting on the full queue is woken by the close and drops.
  syncStatus.store(kClosed);
  pktChan->Close();
  handler.reset();
  request.Empty();
  response.Empty();
  sniffer->activeAsyncConns_.fetch_sub(1);
}

}  // namespace qb::proto::tcp::sniffer
