#include "core/polytick/polytick.h"

#include <bit>
#include <mutex>
#include <optional>

#include "core/polytick/timer.h"
#include "runtime/fault.h"
#include "runtime/go.h"

namespace qb::core::polytick {
namespace {

using runtime::Duration;
using runtime::WallTime;

class TickerImpl;

// DeliveryWindow remembers the outcomes of the last 32 ticks, one bit each
// (1 delivered, 0 lost).
struct DeliveryWindow {
  uint32_t val = 0;
  uint32_t samples = 0;
};

class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}

  TickChan& C() override;
  const std::string& Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int period, int phase) override;
  void Unsubscribe() override;

 private:
  friend class TickerImpl;

  // CloseLocked closes the queue once; callers hold the owner's mutex.
  void CloseLocked() {
    if (chClosed_) return;
    ch_.Close();
    chClosed_ = true;
  }
  void DeliverLocked(WallTime tick);
  // RecordLossLocked notes a lost tick; true when it closed the queue.
  bool RecordLossLocked();
  void RecordDeliveryLocked();

  TickChan ch_{1};
  const std::shared_ptr<TickerImpl> owner_;
  const std::string name_;
  // Guarded by the owner's mutex.
  bool started_ = false;
  bool chClosed_ = false;
  bool unsubscribed_ = false;
  bool nukedByLostTicks_ = false;
  bool lastTickLost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticksToSkip_ = 0;
  int minSuccessPct_ = 0;
  std::optional<DeliveryWindow> successPct_;
};

class TickerImpl : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(Duration period, Duration offset, runtime::Clock& clock)
      : period_(period), offset_(offset), clock_(clock) {}

  int64_t Dropped() override {
    std::lock_guard<std::mutex> lock(mux_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(mux_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers_) out[name] = s->dropped_;
    out["ticker"] = dropped_;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return Add(name, true); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return Add(name, false); }

  runtime::Signal& FinishCh() override { return finishCh_; }
  runtime::Signal& StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mux_);
    return subscribers_.count(name) != 0;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mux_);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stopCh_.Close();  // also stops the clock task's timer
    MaybeFinishLocked();
  }

  bool Stopped() override {
    std::lock_guard<std::mutex> lock(mux_);
    return stopChClosed_;
  }

  void Run();

 private:
  friend class SubscriberImpl;

  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lock(mux_);
    int64_t kept = 0;
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      SubscriberImpl& old = *it->second;
      kept = old.dropped_;
      if (!old.chClosed_) {
        old.CloseLocked();
        // Its own Unsubscribe must leave the replacement in the table.
        old.unsubscribed_ = true;
      }
    }
    auto s = std::make_shared<SubscriberImpl>(shared_from_this(), name);
    s->dropped_ = kept;
    if (stopChClosed_ || dry) s->CloseLocked();
    subscribers_[name] = s;
    return s;
  }

  void MaybeFinishLocked() {
    if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_.Close();
    }
  }

  void CloseAllLocked() {
    for (auto& [name, s] : subscribers_) s->CloseLocked();
  }

  const Duration period_;
  const Duration offset_;
  runtime::Clock& clock_;

  std::mutex mux_;
  std::map<std::string, std::shared_ptr<SubscriberImpl>> subscribers_;
  runtime::Signal stopCh_;
  runtime::Signal finishCh_;
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;
};

void TickerImpl::Run() {
  if (offset_ >= Duration(0)) {
    if (period_ == Duration(0)) throw runtime::Fault("integer divide by zero");
    // Floor modulo, so that a clock before the epoch aligns the same way.
    Duration c = clock_.Now().time_since_epoch() % period_;
    if (c < Duration(0)) c += period_;
    Duration wait = c == offset_ ? Duration(0) : c < offset_ ? offset_ - c : offset_ + period_ - c;
    if (wait > Duration(0)) clock_.SleepUntil(clock_.Mono() + wait, &stopCh_);
  }
  Timer timer(period_, clock_);
  for (;;) {
    std::optional<WallTime> tick = timer.Wait(&stopCh_);
    std::lock_guard<std::mutex> lock(mux_);
    if (!tick || stopChClosed_) break;
    for (auto& [name, s] : subscribers_) s->DeliverLocked(*tick);
  }
  std::lock_guard<std::mutex> lock(mux_);
  CloseAllLocked();
}

void SubscriberImpl::DeliverLocked(WallTime tick) {
  if (!started_ || chClosed_) return;
  if (ticksToSkip_ != 0) {
    --ticksToSkip_;
    return;
  }
  ticksToSkip_ = period_ - 1;
  if (ch_.TryRecv().ok()) {
    ++dropped_;
    ++owner_->dropped_;
    if (minSuccessPct_ > 0 && RecordLossLocked()) return;
  } else if (minSuccessPct_ > 0) {
    RecordDeliveryLocked();
  }
  ch_.TrySend(tick);  // the queue was emptied above, so it fits
}

bool SubscriberImpl::RecordLossLocked() {
  if (lastTickLost_) return false;
  lastTickLost_ = true;
  DeliveryWindow& w = *successPct_;
  w.val <<= 1;
  if (w.samples < 31) {
    ++w.samples;
    return false;
  }
  int pct = std::popcount(w.val) * 100 / 32;
  if (pct >= minSuccessPct_) return false;
  nukedByLostTicks_ = true;
  CloseLocked();
  return true;
}

void SubscriberImpl::RecordDeliveryLocked() {
  lastTickLost_ = false;
  DeliveryWindow& w = *successPct_;
  w.val = (w.val << 1) | 1;
  if (w.samples < 31) ++w.samples;
}

TickChan& SubscriberImpl::C() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  started_ = true;
  return ch_;
}

void SubscriberImpl::Nuke() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  CloseLocked();
}

void SubscriberImpl::NukeOnDroppedRate(int pct) {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  if (pct >= 1 && pct <= 99) {
    minSuccessPct_ = 100 - pct;
    successPct_.emplace();
  } else {
    minSuccessPct_ = 0;
    successPct_.reset();
  }
  lastTickLost_ = false;
}

bool SubscriberImpl::NukedByDroppedRate() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  return nukedByLostTicks_;
}

void SubscriberImpl::SetPeriod(int period, int phase) {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  bool changed = true;
  if (period < 1) {
    period_ = 0;
    ticksToSkip_ = -1;  // counts down for ever, never reaching 0
  } else {
    changed = period != period_;
    period_ = period;
    ticksToSkip_ = phase >= 0 && phase < period ? period - phase - 1 : 0;
  }
  if (changed && started_ && !chClosed_ && ch_.TryRecv().ok() && ticksToSkip_ > 0) --ticksToSkip_;
}

void SubscriberImpl::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    owner_->subscribers_.erase(name_);
  }
  CloseLocked();
  owner_->MaybeFinishLocked();
}

}  // namespace

std::shared_ptr<Ticker> New(runtime::Duration period, runtime::Duration offset, runtime::Clock& clock) {
  auto t = std::make_shared<TickerImpl>(period, offset, clock);
  runtime::Go("polytick", [t] { t->Run(); });
  return t;
}

}  // namespace qb::core::polytick
