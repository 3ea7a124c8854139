#include "base/detached_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "base/event.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

// Waits until count reaches want or the deadline passes; the count seen last.
int waitFor(const std::atomic<int>& count, int want, Duration limit) {
  const Time until = Now() + limit;
  while (count.load() < want && Now() < until) std::this_thread::sleep_for(1ms);
  return count.load();
}

// Threads that return at once, each started just before one that is still running when the
// next ones start: the pattern in which a thread record given back by a finished thread's
// detach was handed to the next thread while the finished one still wrote to it (under
// mingw-w64, a function run twice, another's run, or one never run).
TEST(StartDetached, RunsEveryFunctionOnceWhileShortAndLongThreadsInterleave) {
  constexpr int kPairs = 1500;
  struct shared {
    std::array<std::atomic<int>, 2 * kPairs> runs{};
    std::atomic<int> finished{0};
    Event release;
  };
  auto st = std::make_shared<shared>();  // the threads' own: none of them outlives it
  int failed = 0;
  for (int i = 0; i < kPairs; ++i) {
    failed += bool(StartDetached([st, i] {
      st->runs[2 * i].fetch_add(1);
      st->finished.fetch_add(1);
    }));
    failed += bool(StartDetached([st, i] {
      st->release.Wait();
      st->runs[2 * i + 1].fetch_add(1);
      st->finished.fetch_add(1);
    }));
  }
  st->release.Set();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(waitFor(st->finished, 2 * kPairs - failed, 30s), 2 * kPairs - failed);
  int never = 0, twice = 0;
  for (const auto& r : st->runs) {
    never += r.load() == 0;
    twice += r.load() > 1;
  }
  EXPECT_EQ(never, failed);
  EXPECT_EQ(twice, 0);
  // A function run twice may still be in its second run: the count stays put.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(st->finished.load(), 2 * kPairs - failed);
}

// What the function holds goes with its thread once it has run, not with the caller.
TEST(StartDetached, ReleasesWhatTheFunctionHoldsOnceItHasRun) {
  struct shared {
    Event go;
    std::atomic<int> seen{0};
  };
  auto st = std::make_shared<shared>();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_FALSE(StartDetached([st, held = std::move(held)] {
    st->go.Wait();
    st->seen.store(*held);
  }));
  EXPECT_FALSE(watch.expired());  // the waiting thread holds it
  st->go.Set();
  const Time until = Now() + 30s;
  while (!watch.expired() && Now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(st->seen.load(), 7);
}

}  // namespace
}  // namespace halvik::base
