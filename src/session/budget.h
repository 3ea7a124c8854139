// The session-wide budget of unacknowledged send data, shared by all streams of a session.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "session/lock_rank.h"

namespace halvik::session {

// Told, with no lock of the budget held, that enough bytes came free after a tryTake found none.
class budgetWaiter {
 public:
  virtual ~budgetWaiter() = default;
  // May be called with a stream lock held: takes no stream lock itself.
  virtual void budgetFreed() = 0;
};

// Those who found nothing free are woken only once a worthwhile amount has come back: what the
// smallest of them asked for, or a quarter of the budget if that is less. Acknowledgements that
// free a few bytes at a time then wake nobody until the room adds up.
class budget {
 public:
  explicit budget(int64_t free) : free_(free), wakeCap_(std::max<int64_t>(1, free / 4)) {}

  // Grants up to n bytes, waiting while nothing is free; (0, false) once closed. A grant may be
  // smaller than asked for. Call with no lock held.
  std::pair<int64_t, bool> take(int64_t n);
  // Grants up to n bytes without waiting; 0 when nothing is free (w is then told once enough
  // comes free) or the budget is closed.
  int64_t tryTake(int64_t n, std::weak_ptr<budgetWaiter> w);
  // Returns bytes; n <= 0 is ignored. May be called with a stream lock held.
  void give(int64_t n);
  // Fails every waiting and later take.
  void close();

  int64_t available();

 private:
  static constexpr int64_t kNobody = std::numeric_limits<int64_t>::max();

  // The free amount that wakes those waiting now.
  int64_t wakeAtLocked() const { return std::min(wantLeast_, wakeCap_); }
  void wantLocked(int64_t n);

  rankedMutex mu_{lockRank::budget};
  rankedCond cond_;
  int64_t free_;
  const int64_t wakeCap_;  // a quarter of the whole budget
  bool closed_ = false;
  int takersWaiting_ = 0;
  int64_t wantLeast_ = kNobody;  // the smallest request of those waiting or to be told
  std::vector<std::weak_ptr<budgetWaiter>> waiters_;  // tryTake callers that found nothing
};

}  // namespace halvik::session
