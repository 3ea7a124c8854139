// The fixed pool that dials for UDP flows: never more threads than its size however many jobs
// wait, jobs queued behind busy workers run once one is free, and stop runs what is queued and
// refuses the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/event.h"
#include "tun/worker_pool.h"

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, JobsBeyondItsThreadsWaitForAFreeOne) {
  workerPool pool(2, "test-pool");
  base::Event release;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.run([&] {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      release.WaitUntil(base::Now() + 3s);
      --running;
      ++done;
    }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2);  // two blocked, four waiting
  EXPECT_EQ(done.load(), 0);
  release.Set();
  for (auto until = base::Now() + 3s; done.load() < 6 && base::Now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_LE(threads.size(), 2u);
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndRefusesMore) {
  workerPool pool(1, "test-pool");
  base::Event release;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.run([&] {
    release.WaitUntil(base::Now() + 3s);
    ++done;
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run([&] { ++done; }));
  std::thread stopper([&] { pool.stop(); });
  std::this_thread::sleep_for(20ms);
  release.Set();
  stopper.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_FALSE(pool.run([&] { ++done; }));
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace halvik::tun
