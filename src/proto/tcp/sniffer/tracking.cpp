// The capture run: classifying packets, the table of client connections in a
// fixed-capacity LRU order, the hand-over of packets to the tasks of
// asynchronous connections, connection events, byte totals and the registry
// of running sniffers.

#include <mutex>
#include <unordered_map>

#include "log/log.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/fault.h"
#include "sys/ps/bindings.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::kACK;
using pcap::pkt::kFIN;
using pcap::pkt::kRST;
using pcap::pkt::kSYN;
using pcap::pkt::TcpPacket;

namespace {

// The capture lock guards the registry, every sniffer's connection table,
// LRU list and handler factory, and the byte totals. Never held while a
// connection is closed, a packet is handed on or an event is sent.
std::mutex& CaptureLock() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, std::shared_ptr<TcpConnectionSniffer>>& Registry() {
  static auto* r = new std::unordered_map<std::string, std::shared_ptr<TcpConnectionSniffer>>();
  return *r;
}

GlobalStats byteTotals;

uint64_t Key(uint64_t address, uint16_t port) { return address << 16 | port; }

uint64_t PacketKey(const TcpPacket& p, bool source) {
  if (p.IsIPv4) return Key(source ? p.SrcAddr0 : p.DstAddr0, source ? p.Source : p.Dest);
  return source ? Key(ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3), p.Source)
                : Key(ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3), p.Dest);
}

}  // namespace

uint64_t ipv6hash48(const uint8_t b[16]) {
  const uint8_t h[6] = {
      static_cast<uint8_t>(b[0] ^ b[6] ^ b[10]),
      static_cast<uint8_t>(b[1] ^ b[7] ^ b[11]),
      static_cast<uint8_t>(b[2] ^ b[8] ^ b[12]),
      static_cast<uint8_t>(b[3] ^ b[9] ^ b[13]),
      static_cast<uint8_t>(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14]),
      static_cast<uint8_t>(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15]),
  };
  uint64_t v = 0;
  for (uint8_t x : h) v = v << 8 | x;
  return v;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  const uint32_t w[4] = {w0, w1, w2, w3};
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
  return ipv6hash48(b);
}

uint64_t BindingKey(const xnet::TCPAddr& a) {
  xnet::IP v4 = xnet::To4(a.ip);
  if (!v4.empty()) {
    return Key(static_cast<uint64_t>(v4[0]) | static_cast<uint64_t>(v4[1]) << 8 | static_cast<uint64_t>(v4[2]) << 16 |
                   static_cast<uint64_t>(v4[3]) << 24,
               a.port);
  }
  uint8_t b[16] = {};
  for (size_t i = 0; i < 16 && i < a.ip.size(); ++i) b[i] = a.ip[i];
  return Key(ipv6hash48(b), a.port);
}

std::atomic<uint32_t>& RequestActivityFlag() {
  static std::atomic<uint32_t> f{0};
  return f;
}

std::atomic<uint32_t>& ResponseActivityFlag() {
  static std::atomic<uint32_t> f{0};
  return f;
}

GlobalStats GetGlobalStats() {
  std::lock_guard<std::mutex> lock(CaptureLock());
  return byteTotals;
}

ByteTotals GlobalStats::Scaled(uint64_t multiplier) const {
  const uint64_t m4 = SubsampleScale(false, multiplier);
  const uint64_t m6 = SubsampleScale(true, multiplier);
  return {ipv4.requestBytes * m4 + ipv6.requestBytes * m6, ipv4.responseBytes * m4 + ipv6.responseBytes * m6};
}

void nukeAllSniffers() {
  try {
    std::lock_guard<std::mutex> lock(CaptureLock());
    for (auto& [name, s] : Registry()) {
      try {
        s->handle_->BreakLoop();
      } catch (...) {
        // One sniffer that cannot be stopped must not keep the others going.
      }
    }
  } catch (...) {
  }
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent->Send(s);
}

void TcpConnectionSniffer::Run(int64_t maxConn) {
  std::exception_ptr fault;
  try {
    // A negative or oversized limit would wrap into a list of billions of
    // nodes; it is refused like a zero one.
    if (maxConn < 1 || maxConn > utils::u64dllist::kMaxCapacity) throw runtime::Fault("invalid list capacity");
    idleConnByUsage_ = std::make_unique<utils::u64dllist::List>(
        utils::u64dllist::List::New(static_cast<utils::u64dllist::IdxType>(maxConn)));
    bindingKeys_.clear();
    for (const xnet::TCPAddr& b : bindings_) bindingKeys_.push_back(BindingKey(b));
    {
      std::lock_guard<std::mutex> lock(CaptureLock());
      Registry()[device_] = shared_from_this();
    }
    if (auto restore = sys::ps::SetDefaultNetNamespace()) restore();

    handle_->LoopWithCallbackAllocless(
        0, [this](TcpPacket& p) { return trackPacket(p); }, [this] { flushRuns(); });
    flushRuns();

    std::vector<std::shared_ptr<tcpConnection>> open;
    {
      std::lock_guard<std::mutex> lock(CaptureLock());
      handlerFactory_ = nullptr;
      open = connections_->all();
    }
    for (auto& c : open) c->close(reportIncompletePayload);
    open.clear();

    // Connection tasks still draining their queues are waited for as long
    // as they keep finishing; only tasks that make no progress for 5 s are
    // left behind.
    constexpr runtime::Duration kNoProgress = std::chrono::seconds(5);
    int32_t left = activeAsyncConns_->load();
    runtime::MonoTime deadline = clock->Mono() + kNoProgress;
    while (left > 0 && clock->Mono() < deadline) {
      clock->Sleep(std::chrono::milliseconds(1));
      if (const int32_t now = activeAsyncConns_->load(); now < left) {
        left = now;
        deadline = clock->Mono() + kNoProgress;
      }
    }
    if (left > 0) {
      log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, left);
    } else {
      log::Debugf("[%s] TCP sniffer: exiting", device_);
    }
    std::lock_guard<std::mutex> lock(CaptureLock());
    connections_.reset();
    idleConnByUsage_.reset();
  } catch (...) {
    fault = std::current_exception();
  }
  finishRun(fault);
}

void TcpConnectionSniffer::finishRun(const std::exception_ptr& fault) {
  try {
    // Runs gathered before a fault hold packets the capture has taken: they
    // still go to their tasks, unless handing them on is what fails.
    try {
      flushRuns();
    } catch (...) {
      dropRuns();
    }
    if (fault) {
      log::Warnln("TCP sniffer exiting with panic:", device_, runtime::FaultText(fault), runtime::FaultStack(fault));
    }
    std::lock_guard<std::mutex> lock(CaptureLock());
    // File sniffers share one device name; a later one may have replaced us.
    auto it = Registry().find(device_);
    if (it != Registry().end() && it->second.get() == this) Registry().erase(it);
    if (handle_) {
      handle_->Close();
      handle_.reset();
    }
  } catch (...) {
  }
  nukeAllSniffers();
}

runtime::Result<pcap::stat::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> lock(CaptureLock());
  auto it = Registry().find(device_);
  if (it == Registry().end() || it->second.get() != this || !handle_) return runtime::Error::Eof();
  runtime::Result<pcap::stat::Stat> st = handle_->GetStats();
  if (st.ok()) {
    st->ConnTracked = connections_ ? static_cast<uint32_t>(connections_->size()) : 0;
    st->StreamLimitLosses = static_cast<uint32_t>(streamLimitLosses_->load(std::memory_order_relaxed));
  }
  return st;
}

void TcpConnectionSniffer::disposeConnection(tcpConnectionKey key, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<tcpConnection> c = connections_->take(key);
  if (!c) {
    log::Print("disposeConnection failed for key", key);
    return;
  }
  lock.unlock();
  c->close(reportIncompletePayload);
  sendEvent(ConnectionState::kEvicted);
  lock.lock();
}

void TcpConnectionSniffer::forgetConnection(const tcpConnection& c) {
  std::lock_guard<std::mutex> lock(CaptureLock());
  if (!connections_) return;
  const std::shared_ptr<tcpConnection>* held = connections_->find(c.key());
  if (held == nullptr || held->get() != &c) return;
  connections_->take(c.key());
  idleConnByUsage_->Remove(c.usageListNode());
}

const std::shared_ptr<const AsyncEnv>& TcpConnectionSniffer::asyncEnv() {
  if (!asyncEnv_) {
    asyncEnv_ = std::make_shared<const AsyncEnv>(AsyncEnv{
        .clock = *clock,
        .pool = pool != nullptr ? *pool : runtime::DefaultPool(),
        .timers = reportIncompletePayload ? std::make_unique<runtime::Timers>(*clock) : nullptr,
        .switches = {.report = reportIncompletePayload, .captureResponses = captureResponses_},
        .events = ConnectionEvent,
        .device = device_,
        .activeAsyncConns = activeAsyncConns_,
        // The tasks do not keep the sniffer: once it is gone, so are its tables.
        .forget =
            [weak = weak_from_this()](const tcpConnection& c) {
              if (std::shared_ptr<TcpConnectionSniffer> s = weak.lock()) s->forgetConnection(c);
            },
    });
  }
  return asyncEnv_;
}

void TcpConnectionSniffer::handToTask(const std::shared_ptr<tcpConnection>& c, const TcpPacket& p, bool withPayload) {
  if (!c->gathering()) {
    if (gatheredUsed_ == gathered_.size()) gathered_.push_back(std::make_unique<GatheredRun>());
    GatheredRun& g = *gathered_[gatheredUsed_++];
    g.conn = c;
    c->gatherIn(g.packets);
  }
  c->gather(p, withPayload);
}

void TcpConnectionSniffer::flushRuns() {
  for (size_t i = 0; i < gatheredUsed_; ++i) gathered_[i]->conn->flushRun();
  dropRuns();
}

void TcpConnectionSniffer::dropRuns() {
  for (size_t i = 0; i < gatheredUsed_; ++i) {
    GatheredRun& g = *gathered_[i];
    g.packets.clear();
    g.conn->stopGathering();
    g.conn.reset();
  }
  gatheredUsed_ = 0;
}

bool TcpConnectionSniffer::isBinding(uint64_t dstKey) const {
  for (const uint64_t k : bindingKeys_) {
    if (k == dstKey) return true;
  }
  return false;
}

bool TcpConnectionSniffer::trackPacket(TcpPacket& p) {
  const uint64_t dstKey = PacketKey(p, false);
  const bool isReq = isBinding(dstKey);
  p.IsRequest = isReq;
  const uint64_t key = isReq ? PacketKey(p, true) : dstKey;
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & kSYN) != 0;

  std::unique_lock<std::mutex> lock(CaptureLock());
  ByteTotals& bytes = p.IsIPv4 ? byteTotals.ipv4 : byteTotals.ipv6;
  (isReq ? bytes.requestBytes : bytes.responseBytes) += p.HeaderLen + p.Payload.size();
  std::shared_ptr<tcpConnection>* held = connections_->find(key);

  if ((p.Flags & (kFIN | kRST)) != 0) {
    if (held == nullptr) return false;
    std::shared_ptr<tcpConnection> closing = connections_->take(key);
    idleConnByUsage_->Remove(closing->usageListNode());
    lock.unlock();
    closing->close(reportIncompletePayload);
    sendEvent((p.Flags & kFIN) != 0 ? ConnectionState::kClosedByFin : ConnectionState::kClosedByRst);
    return false;
  }

  // Only this task moves a synchronous connection to another status or out
  // of the table, so such a connection is used through a plain pointer. One
  // on its own task may leave the table when its task ends: it is held.
  tcpConnection* c = nullptr;
  std::shared_ptr<tcpConnection> hold;
  if (held != nullptr) {
    c = held->get();
    if (!hasPayload && !syn) {
      // A bare acknowledgement: it keeps a connection fresh only while the
      // client waits for a response.
      if (c->lastOpWasARequest()) idleConnByUsage_->MoveToBack(c->usageListNode());
      return false;
    }
    idleConnByUsage_->MoveToBack(c->usageListNode());
    const SyncStatus status = c->syncStatus();
    if (status != SyncStatus::kSync && status != SyncStatus::kSyncStopped) hold = *held;
    lock.unlock();
  } else {
    if (!((hasPayload || syn) && (isReq || syn))) return false;
    if (idleConnByUsage_->IsFull()) {
      const uint64_t oldest = idleConnByUsage_->Remove(idleConnByUsage_->Front());
      disposeConnection(oldest, lock);
    }
    hold = std::make_shared<tcpConnection>(key, handlerFactory_(), streamLimitLosses_);
    c = hold.get();
    connections_->insert(hold);
    c->setUsageListNode(idleConnByUsage_->PushBack(key));
    lock.unlock();
    if (syncMode == CapSyncMode::kModeAsync) c->setAsyncMode(asyncEnv());
    const bool clientSyn = syn && (p.Flags & kACK) == 0 && isReq && !hasPayload;
    sendEvent(clientSyn ? ConnectionState::kOpenedBySyn : ConnectionState::kOpenedMidStream);
  }

  if (hasPayload) {
    c->sawPayload(isReq);
    // A flag found set already says what the exchange would: skipping it
    // spares a locked write per packet. A reset racing with the load takes
    // this packet into the period it ends.
    std::atomic<uint32_t>& active = isReq ? RequestActivityFlag() : ResponseActivityFlag();
    if (active.load(std::memory_order_relaxed) == 0) active.exchange(1);
  }

  switch (c->syncStatus()) {
    case SyncStatus::kSync: {
      const PushResult res =
          c->feed(p, {.report = reportIncompletePayload, .captureResponses = captureResponses_}, ConnectionEvent.get());
      if (!res.stop && res.buffered && syncMode == CapSyncMode::kModeAuto) c->setAsyncMode(asyncEnv());
      break;
    }
    case SyncStatus::kAsync:
      handToTask(hold, p, isReq || captureResponses_);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace qb::proto::tcp::sniffer
