#pragma once
// The shared periodic clock: one ticker, many named subscriptions, each with a
// one-slot queue that always holds the newest tick. The ticker never waits for
// a subscriber; a tick that finds the previous one unread replaces it and
// counts as dropped.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/signal.h"

namespace qb::core::polytick {

// TickChan carries the wall-clock times at which the ticker fired.
using TickChan = runtime::Chan<runtime::WallTime>;

// Subscriber is one named subscription of a Ticker.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // C is the subscription's tick queue, for reading only; the first call
  // starts delivery. The queue is closed when the subscription ends.
  virtual TickChan& C() = 0;
  virtual const std::string& Name() const = 0;
  // Nuke closes the queue; the subscription stays in the table.
  virtual void Nuke() = 0;
  // NukeOnDroppedRate closes the queue once more than `pct` percent of the
  // last 32 outcomes were losses (1..99; any other value removes the limit).
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // SetPeriod delivers every `period`-th tick, the first after `phase` more
  // ticks; a period below 1 stops delivery.
  virtual void SetPeriod(int period, int phase) = 0;
  // Unsubscribe removes the subscription and closes its queue.
  virtual void Unsubscribe() = 0;
};

// Ticker is the shared clock.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Dropped is the number of ticks dropped over all subscriptions.
  virtual int64_t Dropped() = 0;
  // DroppedDetails gives the dropped ticks of every current subscription and,
  // under "ticker", the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // DrySubscribe makes a subscription whose queue is closed at once; it holds
  // FinishCh open until it is unsubscribed.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // FinishCh closes once the ticker is stopped and no subscription is left.
  virtual runtime::Signal& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stop ends the ticks; the clock task then closes every open queue.
  virtual void Stop() = 0;
  virtual runtime::Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // Subscribe makes a subscription; one of the same name is replaced (its
  // queue closed, its dropped count kept). After Stop the queue is closed.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// New starts a ticker that fires every `period`, aligned so that the wall
// clock's nanoseconds modulo the period equal `offset` one period before the
// first tick (a negative offset skips the alignment). With period and offset
// both 1 s it fires just after every whole wall-clock second. A non-positive
// period is a caller error: its fault ends the process from the clock task.
std::shared_ptr<Ticker> New(runtime::Duration period, runtime::Duration offset,
                            runtime::Clock& clock = runtime::SystemClock());

}  // namespace qb::core::polytick
