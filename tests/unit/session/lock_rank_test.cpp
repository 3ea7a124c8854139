// The lock order session -> stream -> budget is enforced in debug builds.
#include "session/lock_rank.h"

#include <gtest/gtest.h>

#include <mutex>

namespace halvik::session {
namespace {

TEST(LockRank, InOrderIsFine) {
  rankedMutex s(lockRank::session), st(lockRank::stream), b(lockRank::budget);
  std::lock_guard a(s);
  std::lock_guard c(st);
  std::lock_guard d(b);
#ifndef NDEBUG
  EXPECT_TRUE(holdsRank(lockRank::session));
  EXPECT_TRUE(holdsRank(lockRank::budget));
#endif
}

// The suite name ends in DeathTest so that googletest runs it ahead of the others, before their
// threads could upset the fork. Two locks of equal rank count as a violation too, so the rank must
// strictly rise with each nested lock.
TEST(LockRankDeathTest, OutOfOrderAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the order check is compiled into debug builds only";
#else
  struct Case {
    const char* name;
    lockRank first, second;
  } cases[] = {
      {"session under a stream", lockRank::stream, lockRank::session},
      {"stream under the budget", lockRank::budget, lockRank::stream},
      {"two streams at once", lockRank::stream, lockRank::stream},
  };
  for (const auto& c : cases) {
    // Runs in the child process of EXPECT_DEATH, so the abort and the mutex still held there do
    // not touch the test itself.
    auto nest = [&] {
      rankedMutex outer(c.first);
      rankedMutex inner(c.second);
      std::lock_guard x(outer);
      std::lock_guard y(inner);
    };
    EXPECT_DEATH(nest(), "lock order violated") << c.name;
  }
#endif
}

}  // namespace
}  // namespace halvik::session
