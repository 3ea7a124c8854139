#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, ManyPutsCollapseIntoOne) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  for (int i = 0; i < 100; ++i) s.Put();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
  s.Put();
  EXPECT_TRUE(s.WaitUntil(Now() + 1s));
  EXPECT_FALSE(s.WaitUntil(Now() + 2ms));
}

TEST(Signal, ConcurrentPutsWakeTheConsumerAndLeaveAtMostOnePending) {
  Signal s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&] {
      while (!stop.load()) s.Put();
    });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(s.WaitUntil(Now() + 5s)) << "missed wake " << i;
  stop.store(true);
  for (auto& t : producers) t.join();
  s.TryTake();
  EXPECT_FALSE(s.TryTake());
}

TEST(Signal, WaitWakesOnPutFromAnotherThread) {
  Signal s;
  std::thread t([&] {
    std::this_thread::sleep_for(2ms);
    s.Put();
  });
  s.Wait();
  t.join();
  EXPECT_FALSE(s.TryTake());  // Wait took it
}

}  // namespace
}  // namespace halvik::base
