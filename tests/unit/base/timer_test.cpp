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

// Holds the process's timer thread in a callback from construction until letGo, so that the
// test can schedule and stop timers that are already due without racing the thread.
class heldTimerThread {
 public:
  heldTimerThread()
      : gate_(Timer::At(Now(), [this] {
          entered_.Set();
          release_.WaitUntil(Now() + 5s);
        })) {
    entered_.WaitUntil(Now() + 5s);
  }
  ~heldTimerThread() { letGo(); }
  bool held() const { return entered_.IsSet(); }
  void letGo() { release_.Set(); }

 private:
  Event entered_, release_;
  Timer gate_;
};

TEST(Timer, FiresInTimeOrder) {
  std::mutex mu;
  std::vector<int> order;
  Event last;
  auto record = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
    if (order.size() == 3) last.Set();
  };
  // Scheduled out of order while the thread is held: a stall here cannot let one fire early.
  heldTimerThread hold;
  ASSERT_TRUE(hold.held());
  Time base = Now() + 1ms;
  Timer c = Timer::At(base + 2ms, [&] { record(3); });
  Timer a = Timer::At(base, [&] { record(1); });
  Timer b = Timer::At(base + 1ms, [&] { record(2); });
  hold.letGo();
  ASSERT_TRUE(last.WaitUntil(Now() + 5s));
  EXPECT_GE(Now(), base + 2ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, StopBeforeFiringPreventsTheRun) {
  std::atomic<int> runs{0};
  // Both fall due while the timer thread is held, and are stopped before it is let go.
  heldTimerThread hold;
  ASSERT_TRUE(hold.held());
  Timer t = Timer::After(0ms, [&] { runs.fetch_add(1); });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  { Timer dropped = Timer::After(0ms, [&] { runs.fetch_add(1); }); }  // destruction stops it
  Event probe;
  Timer later = Timer::After(1ms, [&] { probe.Set(); });
  hold.letGo();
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
  heldTimerThread hold;
  ASSERT_TRUE(hold.held());
  Timer t = Timer::After(0ms, [&] { first.fetch_add(1); });  // due at once, held back
  t = Timer::After(1ms, [&] { second.Set(); });
  hold.letGo();
  ASSERT_TRUE(second.WaitUntil(Now() + 5s));
  EXPECT_EQ(first.load(), 0);
}

}  // namespace
}  // namespace halvik::base
