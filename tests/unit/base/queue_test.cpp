/*
 * Checks a bounded first-in, first-out queue shared by threads. Push and Pop block, the Try calls
 * answer at once, and PopUntil gives up at its deadline. Close turns further pushes away, while
 * pops still hand out what is queued and then come back empty, which is how consumers learn that
 * the work is over.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedFifoWithTryOperations) {
  Queue<int> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_FALSE(q.TryPop());
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));  // wraps around the ring
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.PopUntil(Now() + 2ms));
}

TEST(Queue, TryPushSomeTakesWhatFitsInOrderAndWakesAPop) {
  Queue<int> q(4);
  ASSERT_TRUE(q.TryPush(0));
  std::vector<int> made;
  // The argument is the position in the batch, not in the queue. Returning one more than that lets
  // the batch follow the 0 already queued, so the pops below see 0, 1, 2, 3.
  auto make = [&](size_t i) {
    made.push_back(int(i));
    return int(i) + 1;
  };
  EXPECT_EQ(q.TryPushSome(5, make), 3u) << "room for three";
  EXPECT_EQ(made, (std::vector<int>{0, 1, 2})) << "items beyond the room are not made";
  EXPECT_EQ(q.TryPushSome(1, make), 0u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(q.TryPop(), i);
  // Two pops wrap the ring; a blocked Pop wakes for a batch.
  std::thread popper([&] { EXPECT_EQ(q.Pop(), 1); });
  // Gives the popper time to block. If it starts late the results are the same, only the wake-up
  // is not exercised.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.TryPushSome(2, make), 2u);
  popper.join();
  EXPECT_EQ(q.TryPop(), 2);
  q.Close();
  made.clear();
  EXPECT_EQ(q.TryPushSome(2, make), 0u) << "closed";
  EXPECT_TRUE(made.empty());
}

TEST(Queue, CloseFailsPushesButDrainsWhatIsQueued) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Push("c"));
  std::string kept = "d";
  // The move is only a cast; the queue takes the string over only if it accepts it.
  EXPECT_FALSE(q.TryPush(std::move(kept)));
  EXPECT_EQ(kept, "d");  // a refused push leaves the value alone
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.TryPop(), "b");
  // On an open queue this would block for good, since nothing pushes any more.
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopUntil(Time{}), std::nullopt);
}

TEST(Queue, MoveOnlyItems) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Push(std::make_unique<int>(7)));
  auto p = std::make_unique<int>(8);
  EXPECT_FALSE(q.TryPush(std::move(p)));
  ASSERT_NE(p, nullptr);
  auto got = q.Pop();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
}

TEST(Queue, CloseWakesBlockedPushAndPop) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Queue<int> empty(1);
  // -1 stands for a call that has not returned, 0 for a refused push or an empty pop, 1 for
  // success.
  std::atomic<int> pushResult{-1};
  std::atomic<int> popResult{-1};
  std::thread pusher([&] { pushResult = full.Push(1) ? 1 : 0; });
  std::thread popper([&] { popResult = empty.Pop().has_value() ? 1 : 0; });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pushResult.load(), -1);  // both still blocked
  EXPECT_EQ(popResult.load(), -1);
  full.Close();
  empty.Close();
  pusher.join();
  popper.join();
  EXPECT_EQ(pushResult.load(), 0);
  EXPECT_EQ(popResult.load(), 0);
}

TEST(Queue, ProducersAndConsumersPassEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 5000;
  Queue<int> q(8);
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Each value names its producer: 12345 / 5000 is 2, so it is item 2345 of producer 2.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Push(p * kPerProducer + i));
    });
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      while (auto v = q.Pop()) got[c].push_back(*v);
    });
  for (auto& t : producers) t.join();
  // Close has to wait for the producers, or their pushes would fail, and has to come before the
  // consumers are joined, or they would stay blocked in Pop.
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (auto& g : got) {
    // Items of one producer reach any one consumer in the order they were pushed.
    std::vector<int> last(kProducers, -1);
    for (int v : g) {
      // Strictly greater, so an item handed twice to the same consumer fails as well.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  // Order across consumers is open, so the sorted union is compared with 0 to 19999; a lost or
  // doubled item breaks the match.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace halvik::base
