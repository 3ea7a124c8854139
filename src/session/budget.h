// The session-wide budget of unacknowledged send data, shared by all streams of a session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "session/lock_rank.h"

namespace halvik::session {

// Told, with no lock of the budget held, that bytes came free after a tryTake found none.
class budgetWaiter {
 public:
  virtual ~budgetWaiter() = default;
  // May be called with a stream lock held: takes no stream lock itself.
  virtual void budgetFreed() = 0;
};

class budget {
 public:
  explicit budget(int64_t free) : free_(free) {}

  // Grants up to n bytes, waiting while nothing is free; (0, false) once closed. A grant may be
  // smaller than asked for. Call with no lock held.
  std::pair<int64_t, bool> take(int64_t n);
  // Grants up to n bytes without waiting; 0 when nothing is free (w is then told once bytes
  // come free) or the budget is closed.
  int64_t tryTake(int64_t n, std::weak_ptr<budgetWaiter> w);
  // Returns bytes; n <= 0 is ignored. May be called with a stream lock held.
  void give(int64_t n);
  // Fails every waiting and later take.
  void close();

  int64_t available();

 private:
  rankedMutex mu_{lockRank::budget};
  rankedCond cond_;
  int64_t free_;
  bool closed_ = false;
  std::vector<std::weak_ptr<budgetWaiter>> waiters_;  // tryTake callers that found nothing
};

}  // namespace halvik::session
