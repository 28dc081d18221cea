// Connections on tasks of their own: the capture task only queues their
// packets; the task runs the reassembly and a timer that hands over data that
// stays buffered when no direction change comes. Connection tasks are serial
// tasks on the process's worker pool, so a connection costs a queue, not a
// thread, and the wait for its next packet or its timer holds no worker.

#include <chrono>

#include "log/log.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/fault.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using runtime::Duration;
using Sniffer = std::shared_ptr<TcpConnectionSniffer>;

namespace {

constexpr size_t kQueueCapacity = 100;
// The most packets the capture gathers for one connection before it hands
// them on without waiting for the end of its batch.
constexpr size_t kRunLimit = 32;
constexpr Duration kFirstWait = std::chrono::milliseconds(200);
constexpr Duration kForceAfter = std::chrono::seconds(5);

}  // namespace

void tcpConnection::setAsyncMode(const Sniffer& sniffer) {
  syncStatus.exchange(SyncStatus::kAsync);
  sniffer->activeAsyncConns_.fetch_add(1);
  if (sniffer->reportIncompletePayload && !sniffer->timers_) {
    sniffer->timers_ = std::make_unique<runtime::Timers>(*sniffer->clock);
  }
  pktChan = std::make_shared<runtime::Chan<QueuedPacket>>(kQueueCapacity);
  task = runtime::GoSerial(
      "tcpConnection " + std::to_string(key),
      [self = shared_from_this(), sniffer] { return self->pktProcessorStep(sniffer); },
      sniffer->pool != nullptr ? *sniffer->pool : runtime::DefaultPool());
}

void tcpConnection::enqueue(QueuedPacket entry) {
  flushRun();
  try {
    pktChan->Send(std::move(entry));
  } catch (const runtime::QueueClosed&) {
    // The task has ended (by a fault): nobody will read the packet.
    return;
  }
  task->Wake();
}

void tcpConnection::flushRun() {
  if (run == nullptr || run->empty()) return;
  std::vector<QueuedPacket>& r = *run;
  try {
    size_t sent = 0;
    while (sent < r.size()) {
      sent += pktChan->TryMoveSome(r.data() + sent, r.size() - sent);
      if (sent == r.size()) break;
      // Full: the task makes room once it runs.
      task->Wake();
      pktChan->Send(std::move(r[sent++]));
    }
  } catch (const runtime::QueueClosed&) {
    // The task has ended (by a fault): nobody will read the packets.
  }
  r.clear();
  task->Wake();
}

void TcpConnectionSniffer::handToTask(const std::shared_ptr<tcpConnection>& c, TcpPacket p) {
  if (c->run == nullptr) {
    if (gatheredUsed_ == gathered_.size()) gathered_.push_back(std::make_unique<GatheredRun>());
    GatheredRun& g = *gathered_[gatheredUsed_++];
    g.conn = c;
    c->run = &g.packets;
  }
  c->run->emplace_back(std::move(p));
  if (c->run->size() >= kRunLimit) c->flushRun();
}

void TcpConnectionSniffer::flushRuns() {
  for (size_t i = 0; i < gatheredUsed_; ++i) gathered_[i]->conn->flushRun();
  dropRuns();
}

void TcpConnectionSniffer::dropRuns() {
  for (size_t i = 0; i < gatheredUsed_; ++i) {
    GatheredRun& g = *gathered_[i];
    g.packets.clear();
    g.conn->run = nullptr;
    g.conn.reset();
  }
  gatheredUsed_ = 0;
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

// take pushes one packet from the queue. With the timer on, a push that
// leaves data buffered starts (or goes on with) a wait for more, measured
// from this packet.
void tcpConnection::take(const Sniffer& sniffer, TcpPacket& p) {
  TaskState& t = taskState_;
  if (!sniffer->reportIncompletePayload) {
    if (!t.stopped && push(sniffer, p).stop) t.stopped = true;
    return;
  }
  const bool isReq = p.IsRequest;
  if (t.wait == Duration::zero()) {
    if (t.stopped) return;
    PushResult res = push(sniffer, p);
    if (res.stop) {
      t.stopped = true;
    } else if (res.buffered) {
      t.wait = kFirstWait;
      t.grew = false;
      t.waitingIsRequest = isReq;
    }
  } else {
    // No stopped check here: a stop always leaves the wait unset.
    PushResult res = push(sniffer, p);
    if (res.stop) {
      t.stopped = true;
      t.wait = Duration::zero();
    } else if (res.buffered) {
      if (isReq == t.waitingIsRequest) {
        t.grew = true;
      } else {
        t.wait = kFirstWait;
        t.grew = false;
        t.waitingIsRequest = isReq;
      }
    } else {
      t.wait = Duration::zero();
      t.grew = false;
      t.waitingIsRequest = isReq;
    }
  }
  if (t.wait != Duration::zero()) t.deadline = sniffer->clock->Mono() + t.wait;
}

// waitTimedOut: the wait ran out with nothing new.
void tcpConnection::waitTimedOut() {
  TaskState& t = taskState_;
  if (!t.grew && t.wait <= kForceAfter) {
    t.wait *= 2;
    return;
  }
  switch (sendPartialPayload({.isRequest = t.waitingIsRequest, .force = t.wait > kForceAfter, .withTime = true})) {
    case partialSendStatus::kWaiting:
      t.wait *= 2;
      break;
    case partialSendStatus::kSome:
      t.wait = kFirstWait;
      break;
    case partialSendStatus::kEmpty:
      t.wait = Duration::zero();
      break;
    default:
      throw runtime::Fault("sendPartialPayload unknown res");
  }
  t.grew = false;
}

bool tcpConnection::pktProcessorStep(const Sniffer& sniffer) {
  // Packets are taken off the queue in runs, into the worker's own buffer:
  // a step runs on one worker from start to end.
  thread_local std::vector<QueuedPacket> taken;
  taken.clear();
  try {
    // A step takes at most one queue's worth, then lets other connections
    // have the worker.
    size_t n = 0;
    while (n < kQueueCapacity) {
      if (pktChan->TryRecvBatch(taken, kQueueCapacity - n) == 0) {
        TaskState& t = taskState_;
        if (t.wait != Duration::zero() && sniffer->clock->Mono() >= t.deadline) {
          waitTimedOut();
          if (t.wait != Duration::zero()) t.deadline = sniffer->clock->Mono() + t.wait;
        }
        if (t.wait != Duration::zero()) {
          if (!t.armed || t.armedFor != t.deadline) sniffer->timers_->WakeAt(task, t.deadline);
          t.armed = true;
          t.armedFor = t.deadline;
        } else if (t.armed) {
          sniffer->timers_->Cancel(*task);
          t.armed = false;
        }
        return true;
      }
      for (QueuedPacket& e : taken) {
        if (!e.has_value()) {
          taken.clear();
          finishTask(sniffer, nullptr);
          return false;
        }
        take(sniffer, *e);
        ++n;
      }
      taken.clear();
    }
    task->Wake();
    return true;
  } catch (...) {
    taken.clear();
    finishTask(sniffer, std::current_exception());
    return false;
  }
}

// finishTask runs on every way out of the task, after a fault or at the end
// of the queue.
void tcpConnection::finishTask(const Sniffer& sniffer, const std::exception_ptr& fault) {
  try {
    if (fault) {
      log::Warnln("Recovered from panic:", sniffer->device(), runtime::FaultText(fault), runtime::FaultStack(fault));
      sniffer->forgetConnection(*this);
    }
    if (!taskState_.stopped) pushFIN({.report = sniffer->reportIncompletePayload, .responseTime = true});
    handler->OnClear();
    processingResponse = false;
  } catch (...) {
    // The connection is ending; a second fault changes nothing about that.
  }
  // Marked closed before the queue closes, so the capture stops queueing;
  // a put already waiting on the full queue is woken by the close and drops.
  syncStatus.store(SyncStatus::kClosed);
  pktChan->Close();
  handler.reset();
  request.Empty();
  response.Empty();
  if (taskState_.armed) sniffer->timers_->Cancel(*task);
  sniffer->activeAsyncConns_.fetch_sub(1);
}

}  // namespace qb::proto::tcp::sniffer
