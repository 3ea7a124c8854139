#include "session/lock_rank.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace halvik::session {

#ifndef NDEBUG
namespace {

// Per thread, how many locks of each rank it holds.
thread_local std::array<int, 3> held{};

void checkOrder(lockRank rank) {
  for (int r = static_cast<int>(rank); r < static_cast<int>(held.size()); ++r) {
    if (held[r] > 0) {
      std::fprintf(stderr, "session: lock order violated: rank %d taken while holding rank %d\n",
                   static_cast<int>(rank), r);
      std::abort();
    }
  }
}

}  // namespace

void rankedMutex::lock() {
  checkOrder(rank_);
  mu_.lock();
  ++held[static_cast<int>(rank_)];
}

void rankedMutex::unlock() {
  --held[static_cast<int>(rank_)];
  mu_.unlock();
}

bool rankedMutex::try_lock() {
  checkOrder(rank_);
  if (!mu_.try_lock()) return false;
  ++held[static_cast<int>(rank_)];
  return true;
}

bool holdsRank(lockRank rank) { return held[static_cast<int>(rank)] > 0; }

#else

void rankedMutex::lock() { mu_.lock(); }
void rankedMutex::unlock() { mu_.unlock(); }
bool rankedMutex::try_lock() { return mu_.try_lock(); }
bool holdsRank(lockRank) { return false; }

#endif

}  // namespace halvik::session
