// Mutexes that know their place in the session's lock order (session, then stream, then
// budget). Debug builds abort when a thread takes a lock while holding one of the same or a
// later rank; release builds compile the check away.
#pragma once

#include <condition_variable>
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
  // The mutex underneath, for rankedCond.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
  lockRank rank_;
};

// A condition variable for a rankedMutex. It waits on the mutex underneath, so that a wake-up
// costs what it costs with a plain mutex: condition_variable_any takes a lock of its own, and
// a woken thread then often sleeps again on it before it can take the caller's.
class rankedCond {
 public:
  template <class Pred>
  void wait(std::unique_lock<rankedMutex>& lk, Pred pred) {
    std::unique_lock<std::mutex> inner(lk.mutex()->native(), std::adopt_lock);
    cv_.wait(inner, std::move(pred));
    inner.release();  // still held, and still owned by lk
  }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Whether the calling thread holds a lock of the given rank (debug builds; false otherwise).
bool holdsRank(lockRank rank);

}  // namespace halvik::session
