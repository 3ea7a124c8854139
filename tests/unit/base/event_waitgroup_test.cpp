/*
 * Exercises two primitives that threads block on: an Event, which stays set once set and releases
 * its waiters, and a WaitGroup, whose Wait returns when the count is back at zero. Racing threads
 * record what they saw in atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/waitgroup.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetOnceFromManyThreads) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitUntil(Now() + 1ms));
  std::atomic<int> setters{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters, threads;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      e.Wait();
      woken.fetch_add(1);
    });
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Set answers true only to the call that changed the state, so eight racing calls add one.
      if (e.Set()) setters.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(setters.load(), 1);
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.WaitUntil(Now()));  // stays set
}

TEST(WaitGroup, WaitReturnsOnlyAfterEveryDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  constexpr int kTasks = 6;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  // The whole count goes in before a task starts; added inside the tasks, Wait could still see
  // zero and return early.
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i)
    tasks.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
      finished.fetch_add(1);
      wg.Done();
    });
  wg.Wait();
  // Read before the joins, so Wait alone has to guarantee the six.
  EXPECT_EQ(finished.load(), kTasks);
  for (auto& t : tasks) t.join();
  wg.Add(2);
  wg.Add(-2);
  wg.Wait();
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative WaitGroup counter");
}

}  // namespace
}  // namespace halvik::base
