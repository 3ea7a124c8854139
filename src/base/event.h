// An event that is set once and stays set (Go's closed channel).
#pragma once

#include <atomic>

#include "base/select.h"
#include "base/time.h"

namespace halvik::base {

class Event {
 public:
  // Sets the event; true only for the call that set it.
  bool Set() {
    if (set_.exchange(true, std::memory_order_seq_cst)) return false;
    source_.Notify();
    return true;
  }
  bool IsSet() const { return set_.load(std::memory_order_seq_cst); }  // seq_cst: see Signal
  // Blocks until the event is set.
  void Wait() const {
    if (!IsSet()) Select({Waitable()});
  }
  // Like Wait, but gives up at the deadline (false).
  bool WaitUntil(Time deadline) const { return IsSet() || Select({Waitable()}, deadline) == 0; }

  // A Select case, ready once the event is set; an Event converts to it, so Select({ctx.Done()})
  // reads as it should.
  Case Waitable() const {
    return Case(source_, this,
                [](const void* self) { return static_cast<const Event*>(self)->IsSet(); });
  }
  operator Case() const { return Waitable(); }  // NOLINT: implicit by design

 private:
  std::atomic<bool> set_{false};
  WaitSource source_;
};

}  // namespace halvik::base
