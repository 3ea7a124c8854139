// Mutexes that know their place in the session's lock order (session, then stream, then
// budget). Debug builds abort when a thread takes a lock while holding one of the same or a
// later rank; release builds compile the check away.
#pragma once

#include <mutex>

namespace halvik::session {

enum class lockRank : int { session = 0, stream = 1, budget = 2 };

class rankedMutex {
 public:
  explicit rankedMutex(lockRank rank) : rank_(rank) {}
  rankedMutex(const rankedMutex&) = delete;
  rankedMutex& operator=(const rankedMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mu_;
  lockRank rank_;
};

// Whether the calling thread holds a lock of the given rank (debug builds; false otherwise).
bool holdsRank(lockRank rank);

}  // namespace halvik::session
