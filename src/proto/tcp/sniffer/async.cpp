// Connections on tasks of their own: the capture task only queues their
// packets; the task runs the reassembly and a timer that hands over data that
// stays buffered when no direction change comes. Connection tasks are serial
// tasks on the process's worker pool, so a connection costs a queue, not a
// thread, and the wait for its next packet or its timer holds no worker.

#include <chrono>

#include "log/log.h"
#include "proto/tcp/sniffer/connection.h"
#include "runtime/fault.h"
#include "runtime/ring.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using runtime::Duration;

namespace {

constexpr size_t kQueueCapacity = 100;
// The most packets the capture gathers for one connection before it hands
// them on without waiting for the end of its batch.
constexpr size_t kRunLimit = 32;
constexpr Duration kFirstWait = std::chrono::milliseconds(200);
constexpr Duration kForceAfter = std::chrono::seconds(5);

}  // namespace

void tcpConnection::setAsyncMode(const std::shared_ptr<const AsyncEnv>& env) {
  syncStatus_.exchange(SyncStatus::kAsync);
  env->activeAsyncConns->fetch_add(1);
  env_ = env;
  pktChan_ = std::make_shared<runtime::Chan<QueuedPacket>>(kQueueCapacity);
  task_ = runtime::GoSerial(
      "tcpConnection " + std::to_string(key_), [self = shared_from_this()] { return self->pktProcessorStep(); },
      env->pool);
}

void tcpConnection::enqueue(QueuedPacket entry) {
  flushRun();
  try {
    pktChan_->Send(std::move(entry));
  } catch (const runtime::QueueClosed&) {
    // The task has ended (by a fault): nobody will read the packet.
    return;
  }
  task_->Wake();
}

void tcpConnection::flushRun() {
  if (run_ == nullptr || run_->empty()) return;
  std::vector<QueuedPacket>& r = *run_;
  try {
    size_t sent = 0;
    while (sent < r.size()) {
      sent += pktChan_->TryMoveSome(r.data() + sent, r.size() - sent);
      if (sent == r.size()) break;
      // Full: the task makes room once it runs.
      task_->Wake();
      pktChan_->Send(std::move(r[sent++]));
    }
  } catch (const runtime::QueueClosed&) {
    // The task has ended (by a fault): nobody will read the packets.
  }
  r.clear();
  task_->Wake();
}

void tcpConnection::gather(const TcpPacket& p, bool withPayload) {
  // The copy is made where the run keeps it, not made and then moved there.
  // Should it fail, the run is left as it was: it never holds a packet that
  // points into the capture's buffer.
  run_->emplace_back(std::in_place, p, withPayload ? p.Payload : std::span<const uint8_t>{});
  if (run_->size() >= kRunLimit) flushRun();
}

PushResult tcpConnection::push(TcpPacket& p) { return feed(p, env_->switches, env_->events.get()); }

// take pushes one packet from the queue. With the timer on, a push that
// leaves data buffered starts (or goes on with) a wait for more, measured
// from this packet.
void tcpConnection::take(TcpPacket& p) {
  TaskState& t = taskState_;
  if (!env_->switches.report) {
    if (!t.stopped && push(p).stop) t.stopped = true;
    return;
  }
  const bool isReq = p.IsRequest;
  if (t.wait == Duration::zero()) {
    if (t.stopped) return;
    PushResult res = push(p);
    if (res.stop) {
      t.stopped = true;
    } else if (res.buffered) {
      t.wait = kFirstWait;
      t.grew = false;
      t.waitingIsRequest = isReq;
    }
  } else {
    // No stopped check here: a stop always leaves the wait unset.
    PushResult res = push(p);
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
  if (t.wait != Duration::zero()) t.deadline = env_->clock.Mono() + t.wait;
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

bool tcpConnection::pktProcessorStep() {
  // Packets are taken off the queue in runs, into the worker's own ring: a
  // step runs on one worker from start to end. A run that is the whole queue
  // is taken by exchanging the two rings' storage, so no packet is moved.
  thread_local runtime::Ring<QueuedPacket> taken;
  taken.clear();
  try {
    // A step takes at most one queue's worth, then lets other connections
    // have the worker.
    size_t n = 0;
    while (n < kQueueCapacity) {
      if (pktChan_->TryRecvRing(taken, kQueueCapacity - n) == 0) {
        TaskState& t = taskState_;
        if (t.wait != Duration::zero() && env_->clock.Mono() >= t.deadline) {
          waitTimedOut();
          if (t.wait != Duration::zero()) t.deadline = env_->clock.Mono() + t.wait;
        }
        if (t.wait != Duration::zero()) {
          if (!t.armed || t.armedFor != t.deadline) env_->timers->WakeAt(task_, t.deadline);
          t.armed = true;
          t.armedFor = t.deadline;
        } else if (t.armed) {
          env_->timers->Cancel(*task_);
          t.armed = false;
        }
        return true;
      }
      for (; !taken.empty(); taken.pop_front()) {
        QueuedPacket& e = taken.front();
        if (!e.has_value()) {
          taken.clear();
          finishTask(nullptr);
          return false;
        }
        take(*e);
        ++n;
      }
    }
    task_->Wake();
    return true;
  } catch (...) {
    taken.clear();
    finishTask(std::current_exception());
    return false;
  }
}

// finishTask runs on every way out of the task, after a fault or at the end
// of the queue.
void tcpConnection::finishTask(const std::exception_ptr& fault) {
  try {
    if (fault) {
      log::Warnln("Recovered from panic:", env_->device, runtime::FaultText(fault), runtime::FaultStack(fault));
      env_->forget(*this);
    }
    if (!taskState_.stopped) pushFIN({.report = env_->switches.report, .responseTime = true});
    clearExchange();
  } catch (...) {
    // The connection is ending; a second fault changes nothing about that.
  }
  // Marked closed before the queue closes, so the capture stops queueing;
  // a put already waiting on the full queue is woken by the close and drops.
  syncStatus_.store(SyncStatus::kClosed);
  pktChan_->Close();
  handler_.reset();
  request_.Empty();
  response_.Empty();
  if (taskState_.armed) env_->timers->Cancel(*task_);
  env_->activeAsyncConns->fetch_sub(1);
}

}  // namespace qb::proto::tcp::sniffer
