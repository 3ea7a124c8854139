// The session-wide budget of unacknowledged send data, shared by all streams of a session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <utility>

#include "session/lock_rank.h"

namespace halvik::session {

class budget {
 public:
  explicit budget(int64_t free) : free_(free) {}

  // Grants up to n bytes, waiting while nothing is free; (0, false) once closed. A grant may be
  // smaller than asked for. Call with no lock held.
  std::pair<int64_t, bool> take(int64_t n);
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
};

}  // namespace halvik::session
