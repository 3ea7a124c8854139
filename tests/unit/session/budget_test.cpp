#include "session/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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


struct countingWaiter : budgetWaiter {
  void budgetFreed() override { ++told; }
  std::atomic<int> told{0};
};

// Returns in small pieces tell a waiter nothing until a worthwhile amount is free: what it
// asked for, or a quarter of the budget if that is less.
TEST(Budget, WaiterToldOnlyOnceAWorthwhileAmountIsFree) {
  struct wakeCase {
    const char* name;
    int64_t total, asked, piece, wakeAt;
  };
  const wakeCase cases[] = {
      {"its request", 100'000, 1'000, 100, 1'000},
      {"a quarter of the budget", 4'000, 10'000, 100, 1'000},
      {"a piece past the mark", 100'000, 1'000, 300, 1'200},
      {"one piece holding it all", 100'000, 1'000, 5'000, 5'000},
      {"a tiny budget", 3, 10, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget b(c.total);
    EXPECT_EQ(b.take(c.total).first, c.total);
    auto w = std::make_shared<countingWaiter>();
    EXPECT_EQ(b.tryTake(c.asked, w), 0);
    int64_t given = 0;
    while (given + c.piece < c.wakeAt) {
      b.give(c.piece);
      given += c.piece;
    }
    EXPECT_EQ(w->told.load(), 0) << "told with " << given << " free";
    b.give(c.piece);
    EXPECT_EQ(w->told.load(), 1);
    EXPECT_EQ(b.available(), c.wakeAt);
    b.give(c.piece);
    EXPECT_EQ(w->told.load(), 1) << "told again without asking again";
  }
}

// A taker that found the budget empty sleeps through returns of a few bytes and then gets its
// whole request at once, rather than waking for each return.
TEST(Budget, BlockedTakerWakesWithItsWholeRequest) {
  constexpr int64_t kTotal = 1 << 20, kAsked = 16'384, kPiece = 512;
  budget b(kTotal);
  EXPECT_EQ(b.take(kTotal).first, kTotal);
  std::atomic<int64_t> got{-1};
  std::thread t([&] { got = b.take(kAsked).first; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the taker waits
  for (int64_t given = 0; given < kAsked; given += kPiece) {
    EXPECT_EQ(got.load(), -1) << "woken with " << given << " free";
    b.give(kPiece);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.load() < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(got.load(), kAsked) << "the taker was left waiting with its request free";
  b.close();  // frees a taker left waiting, so that the test ends
  t.join();
}

// One writer against one acknowledger that returns its grants a few bytes at a time: whatever
// the interleaving, every blocked take is woken and the whole amount moves.
TEST(Budget, ReturnsInSmallPiecesNeverStrandAWaitingTaker) {
  struct stressCase {
    const char* name;
    int64_t total, asked, piece;
  };
  const stressCase cases[] = {
      {"request under a quarter", 65'536, 8'192, 97},
      {"request over a quarter", 16'384, 65'536, 211},
      {"single bytes", 64, 64, 1},
  };
  constexpr int64_t kMove = 4 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget b(c.total);
    std::atomic<int64_t> outstanding{0};
    std::atomic<bool> writerDone{false};
    int64_t moved = 0;
    std::thread writer([&] {
      while (moved < kMove) {
        auto [g, ok] = b.take(std::min(c.asked, kMove - moved));
        if (!ok) break;
        outstanding += g;
        moved += g;
      }
      writerDone = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!writerDone && std::chrono::steady_clock::now() < until) {
      int64_t n = std::min(c.piece, outstanding.load());
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      outstanding -= n;
      b.give(n);
    }
    EXPECT_TRUE(writerDone.load()) << "the writer was left waiting";
    b.close();  // frees a writer left waiting, so that the test ends
    writer.join();
    EXPECT_EQ(moved, kMove);
  }
}

}  // namespace
}  // namespace halvik::session
