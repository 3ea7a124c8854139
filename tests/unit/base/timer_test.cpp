#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/event.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresInTimeOrder) {
  std::mutex mu;
  std::vector<int> order;
  Event last, gateEntered, release;
  auto record = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
    if (order.size() == 3) last.Set();
  };
  // The timer thread is held in a callback while the three are scheduled out of order, so a
  // stall of this thread cannot let one fire before the others exist.
  Timer gate = Timer::At(Now(), [&] {
    gateEntered.Set();
    release.WaitUntil(Now() + 5s);
  });
  ASSERT_TRUE(gateEntered.WaitUntil(Now() + 5s));
  Time base = Now() + 1ms;
  Timer c = Timer::At(base + 2ms, [&] { record(3); });
  Timer a = Timer::At(base, [&] { record(1); });
  Timer b = Timer::At(base + 1ms, [&] { record(2); });
  release.Set();
  ASSERT_TRUE(last.WaitUntil(Now() + 5s));
  EXPECT_GE(Now(), base + 2ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, StopBeforeFiringPreventsTheRun) {
  std::atomic<int> runs{0};
  Timer t = Timer::After(3ms, [&] { runs.fetch_add(1); });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  { Timer dropped = Timer::After(1ms, [&] { runs.fetch_add(1); }); }  // destruction stops it
  Event probe;
  Timer later = Timer::After(5ms, [&] { probe.Set(); });
  ASSERT_TRUE(probe.WaitUntil(Now() + 5s));
  EXPECT_EQ(runs.load(), 0);
}

TEST(Timer, StopAfterFiringReportsFalse) {
  Event fired;
  Timer t = Timer::After(0ms, [&] { fired.Set(); });
  ASSERT_TRUE(fired.WaitUntil(Now() + 5s));
  EXPECT_FALSE(t.Stop());
}

TEST(Timer, StopWaitsForTheRunningCallback) {
  Event started;
  std::atomic<bool> done{false};
  Timer t = Timer::After(0ms, [&] {
    started.Set();
    std::this_thread::sleep_for(5ms);
    done.store(true);
  });
  started.Wait();
  EXPECT_FALSE(t.Stop());
  EXPECT_TRUE(done.load());
}

TEST(Timer, MoveAssignStopsThePreviousTimer) {
  std::atomic<int> first{0};
  Event second;
  // The first would be due well before the second fires, with room for a slow scheduler.
  Timer t = Timer::After(100ms, [&] { first.fetch_add(1); });
  t = Timer::After(300ms, [&] { second.Set(); });
  ASSERT_TRUE(second.WaitUntil(Now() + 5s));
  EXPECT_EQ(first.load(), 0);
}

}  // namespace
}  // namespace halvik::base
