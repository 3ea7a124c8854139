// A wake-up signal of capacity 1: Put never blocks, and a pending signal absorbs any further
// puts until it is taken.
#pragma once

#include <atomic>

#include "base/select.h"
#include "base/time.h"

namespace halvik::base {

class Signal {
 public:
  // Makes the signal pending; a no-op when it already is.
  void Put() {
    if (pending_.exchange(true, std::memory_order_seq_cst)) return;
    source_.Notify();
  }
  // Takes a pending signal; false when none was pending.
  bool TryTake() {
    // The load is seq_cst so that a Select's test, made after it registered, cannot miss a Put
    // that did not see the registration (it compiles to a plain load on x86 and ARMv8).
    return pending_.load(std::memory_order_seq_cst) &&
           pending_.exchange(false, std::memory_order_seq_cst);
  }
  // Blocks until a signal is pending and takes it.
  void Wait() {
    if (!TryTake()) Select({Ready()});
  }
  // Like Wait, but gives up at the deadline (false).
  bool WaitUntil(Time deadline) { return TryTake() || Select({Ready()}, deadline) == 0; }

  // A Select case; choosing it takes the signal.
  Case Ready() {
    return Case(source_, this, [](const void* self) {
      return const_cast<Signal*>(static_cast<const Signal*>(self))->TryTake();
    });
  }

 private:
  std::atomic<bool> pending_{false};
  WaitSource source_;
};

}  // namespace halvik::base
