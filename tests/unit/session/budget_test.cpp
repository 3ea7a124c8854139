#include "session/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvik::session {
namespace {

TEST(Budget, GrantsWhatIsFreeAndTakesReturns) {
  budget b(100);
  EXPECT_EQ(b.take(40), (std::pair<int64_t, bool>{40, true}));
  EXPECT_EQ(b.take(100), (std::pair<int64_t, bool>{60, true}));  // partial grant
  b.give(0);
  b.give(-5);
  EXPECT_EQ(b.available(), 0);
  b.give(25);
  EXPECT_EQ(b.take(30), (std::pair<int64_t, bool>{25, true}));
}

TEST(Budget, TakeWaitsForGive) {
  budget b(0);
  std::atomic<int64_t> got{-1};
  std::thread t([&] { got = b.take(10).first; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.load(), -1);
  b.give(7);
  t.join();
  EXPECT_EQ(got.load(), 7);
}

TEST(Budget, ReturnsInQuickSuccessionReachEveryWaitingTaker) {
  // Only a return to an empty budget wakes the takers; later ones, made before the woken
  // takers run, must still be found by those that found nothing left.
  constexpr int kTakers = 4;
  budget b(0);
  std::atomic<int> served{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kTakers; ++i)
    ts.emplace_back([&] {
      if (b.take(1) == std::pair<int64_t, bool>{1, true}) ++served;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the takers wait
  for (int i = 0; i < kTakers; ++i) b.give(1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (served < kTakers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(served.load(), kTakers);
  b.close();  // frees a taker left waiting, so that the test ends
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.available(), 0);
}

TEST(Budget, CloseFailsWaitingAndLaterTakes) {
  budget b(0);
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (!b.take(1).second) ++failed;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  b.close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 4);
  b.give(100);
  EXPECT_EQ(b.take(1), (std::pair<int64_t, bool>{0, false}));
}

TEST(Budget, ConcurrentTakersNeverOverdraw) {
  budget b(1000);
  std::atomic<int64_t> outstanding{0};
  std::atomic<bool> overdrawn{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        auto [g, ok] = b.take(300);
        ASSERT_TRUE(ok);
        if (outstanding.fetch_add(g) + g > 1000) overdrawn = true;
        outstanding.fetch_sub(g);
        b.give(g);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overdrawn.load());
  EXPECT_EQ(b.available(), 1000);
}

}  // namespace
}  // namespace halvik::session
