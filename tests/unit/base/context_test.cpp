#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(IsZero(bg.Deadline()));
  EXPECT_FALSE(bg.Done().WaitUntil(Now() + 1ms));
  bool ran = false;
  AfterFuncHandle h = AfterFunc(bg, [&] { ran = true; });
  EXPECT_FALSE(h.Stop());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Sleep(bg, 1ms));
}

TEST(Context, CancelReachesEveryDescendantButNoAncestorOrSibling) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  auto [mid, cancelMid] = WithCancel(root);
  auto [leaf, cancelLeaf] = WithTimeout(mid, 1h);
  auto [sibling, cancelSibling] = WithCancel(root);

  cancelLeaf();
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
  EXPECT_FALSE(mid.Err());

  auto [leaf2, cancelLeaf2] = WithCancel(mid);
  cancelMid();
  cancelMid();  // idempotent
  EXPECT_TRUE(mid.Done().IsSet());
  EXPECT_TRUE(Is(leaf2.Err(), ErrCanceled));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  cancelRoot();
  EXPECT_TRUE(sibling.Done().IsSet());
  EXPECT_EQ(sibling.Err().text(), "context canceled");
  // A child of a cancelled context is born cancelled.
  auto [late, cancelLate] = WithCancel(root);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
}

TEST(Context, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);  // outlasts a stalled thread
  EXPECT_FALSE(IsZero(ctx.Deadline()));
  EXPECT_FALSE(ctx.Err());
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited
  ASSERT_TRUE(child.Done().WaitUntil(Now() + 5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
  EXPECT_TRUE(Is(child.Err(), ErrContextDeadline));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  cancel();  // after expiry: the error stays
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
}

TEST(Context, DeadlineChoice) {
  Time base = Now() + 1h;
  auto [parent, cancelParent] = WithDeadline(Context::Background(), base);
  auto [later, c1] = WithDeadline(parent, base + 1s);
  auto [earlier, c2] = WithDeadline(parent, base - 1s);
  EXPECT_EQ(later.Deadline(), base);  // the parent's earlier deadline rules
  EXPECT_EQ(earlier.Deadline(), base - 1s);
  auto [past, c3] = WithDeadline(parent, Now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrContextDeadline));  // done at once
  EXPECT_FALSE(parent.Err());
}

TEST(Context, CancelledContextIsFreedOnceUnreferenced) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::weak_ptr<Context::State> weak;
  {
    auto [child, cancelChild] = WithTimeout(parent, 1h);
    weak = child.state();
  }
  EXPECT_TRUE(weak.expired());  // neither the parent nor the timer keeps it
}

TEST(AfterFunc, RunsExactlyOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  AfterFuncHandle h = AfterFunc(ctx, [&] { runs.fetch_add(1); });
  EXPECT_EQ(runs.load(), 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([cancel = cancel] { cancel(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(h.Stop());  // already ran
  EXPECT_EQ(runs.load(), 1);
}

TEST(AfterFunc, NeverRunsAfterStop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    AfterFuncHandle dropped = AfterFunc(ctx, [&] { ++runs; });  // destruction unregisters
  }
  AfterFuncHandle h = AfterFunc(ctx, [&] { ++runs; });
  EXPECT_TRUE(h.Stop());
  EXPECT_FALSE(h.Stop());
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(AfterFunc, OnADoneContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  AfterFuncHandle h = AfterFunc(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.Stop());
}

TEST(AfterFunc, RunsOnDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2ms);
  Event ran;
  AfterFuncHandle h = AfterFunc(ctx, [&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitUntil(Now() + 5s));
}

TEST(AfterFunc, StopWaitsForARunInProgress) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event started;
  std::atomic<bool> finished{false};
  AfterFuncHandle h = AfterFunc(ctx, [&] {
    started.Set();
    std::this_thread::sleep_for(5ms);
    finished.store(true);
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  started.Wait();
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished.load());  // Stop returned only after fn did
  canceller.join();
}

TEST(AfterFunc, StopFromInsideTheCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<AfterFuncHandle> h;
  bool stopResult = true;
  h = AfterFunc(ctx, [&] { stopResult = h->Stop(); });
  cancel();
  EXPECT_FALSE(stopResult);
}

TEST(AfterFunc, CancelRacingStopRunsOnlyWhenNotStopped) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    AfterFuncHandle h = AfterFunc(ctx, [&] { runs.fetch_add(1); });
    std::thread canceller([cancel = cancel] { cancel(); });
    bool stopped = h.Stop();
    canceller.join();
    ASSERT_EQ(runs.load(), stopped ? 0 : 1) << "round " << i;
  }
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  Time start = Now();
  Error err = Sleep(ctx, 10s);
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_LT(Now() - start, 5s);
  EXPECT_TRUE(Is(Sleep(ctx, 1h), ErrCanceled));
}

}  // namespace
}  // namespace halvik::base
