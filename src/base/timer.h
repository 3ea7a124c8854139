// One-shot timers: a callback run at a given time on the process's timer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/time.h"

namespace halvik::base {

class OnceCallback;

// Owns one scheduled callback; destroying the Timer stops it. Callbacks run one at a time on
// a single timer thread, so they must be short and must not block.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer() { Stop(); }

  // Schedules fn to run at time `at` (at once when that has passed).
  static Timer At(Time at, std::function<void()> fn);
  static Timer After(Duration d, std::function<void()> fn) { return At(Now() + d, std::move(fn)); }

  // Cancels the callback; true when it had not started. A callback already running on the timer
  // thread is waited for, unless Stop is called from that callback.
  bool Stop();

  // A place in the timer thread's schedule: the time, then the order of scheduling.
  using Key = std::pair<Time, uint64_t>;

 private:
  Timer(std::shared_ptr<OnceCallback> cb, Key key) : cb_(std::move(cb)), key_(key) {}
  std::shared_ptr<OnceCallback> cb_;
  Key key_{};
};

}  // namespace halvik::base
