// The lwIP thread's stack lock: work posted while the stack is idle runs at once, work posted
// from inside a command runs after it before the lock is let go, work posted while another
// thread holds the stack is still run, work the holder queues runs before it lets go without
// waking the thread, and nothing runs after Stop.
#include "tun/lwip_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/time.h"

namespace halvik::tun {
namespace {

using namespace std::chrono_literals;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(LwipThread, CommandsPostedFromACommandRunAfterItInOrder) {
  lwipThread lt;
  lt.Start(nullptr);
  Log log;
  base::Event done;
  ASSERT_TRUE(lt.Call([&] {
    log.add("outer");
    lt.Call([&] { log.add("inner 1"); });
    lt.Call([&] {
      log.add("inner 2");
      lt.Call([&] {
        log.add("innermost");
        done.Set();
      });
    });
    // Taking the stack again on the thread that holds it is refused, not a deadlock.
    EXPECT_FALSE(lt.RunIfIdle([&] { log.add("re-entered"); }));
    log.add("outer end");
  }));
  ASSERT_TRUE(done.WaitUntil(base::Now() + 5s));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"outer", "outer end", "inner 1", "inner 2",
                                                 "innermost"}));
  lt.Stop();
}

TEST(LwipThread, WorkPostedWhileAnotherThreadHoldsTheStackStillRuns) {
  lwipThread lt;
  lt.Start(nullptr);
  base::Event holding, release, ran;
  std::thread holder([&] {
    // The lwIP thread may hold the stack for a moment: try until this thread has it.
    while (!lt.RunIfIdle([&] {
      holding.Set();
      release.Wait();
    }))
      std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(holding.WaitUntil(base::Now() + 5s));
  EXPECT_FALSE(lt.RunIfIdle([] {})) << "the stack is held";
  ASSERT_TRUE(lt.Call([&] { ran.Set(); }));
  EXPECT_FALSE(ran.WaitUntil(base::Now() + 50ms)) << "ran while another thread held the stack";
  release.Set();
  EXPECT_TRUE(ran.WaitUntil(base::Now() + 5s));
  holder.join();
  lt.Stop();
}

TEST(LwipThread, NothingIsTakenAfterStop) {
  lwipThread lt;
  lt.Start(nullptr);
  base::Event ran;
  ASSERT_TRUE(lt.Call([&] { ran.Set(); }));
  EXPECT_TRUE(ran.WaitUntil(base::Now() + 5s));
  lt.Stop();
  bool late = false;
  EXPECT_FALSE(lt.Call([&] { late = true; }));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace halvik::tun

namespace halvik::tun {
namespace {

TEST(LwipThreadDefer, RunsOnTheLwipThreadNeverOnTheCaller) {
  lwipThread lt;
  lt.Start(nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stack is idle
  std::thread::id ranOn;
  base::Event done;
  lwipThread::Command c;
  c.run = [](void* obj, uintptr_t) {
    auto* p = static_cast<std::pair<std::thread::id*, base::Event*>*>(obj);
    *p->first = std::this_thread::get_id();
    p->second->Set();
  };
  std::pair<std::thread::id*, base::Event*> state{&ranOn, &done};
  c.obj = &state;
  ASSERT_TRUE(lt.Defer(std::move(c)));
  ASSERT_TRUE(done.WaitUntil(base::Now() + std::chrono::seconds(5)));
  EXPECT_NE(ranOn, std::this_thread::get_id()) << "a deferred command ran on its caller";
  lt.Stop();
  EXPECT_FALSE(lt.Defer(lwipThread::Command{}));
}

}  // namespace
}  // namespace halvik::tun

namespace halvik::tun {
namespace {

// A command that adds line to log.
lwipThread::Command logLine(Log& log, const char* line) {
  lwipThread::Command c;
  c.run = [](void* obj, uintptr_t arg) {
    static_cast<Log*>(obj)->add(reinterpret_cast<const char*>(arg));
  };
  c.obj = &log;
  c.arg = reinterpret_cast<uintptr_t>(line);
  return c;
}

// An lwIP callback that schedules more work runs under the stack lock, on whichever thread
// holds it: that thread runs the work before it lets go, so waking the lwIP thread for it
// would only cost a context switch per packet.
TEST(LwipThreadHolder, WorkQueuedByTheHolderRunsBeforeItLetsGoAndWakesNoThread) {
  struct Case {
    const char* name;
    bool (*queue)(lwipThread&, Log&);
  };
  const Case cases[] = {
      {"defer", [](lwipThread& lt, Log& log) { return lt.Defer(logLine(log, "queued")); }},
      {"post", [](lwipThread& lt, Log& log) { return lt.Post(logLine(log, "queued")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lwipThread lt;
    lt.Start(nullptr);
    Log log;
    // The thread's first round may still hold the stack: try until this thread has it.
    bool queued = false;
    uint64_t before = 0;
    while (!lt.RunIfIdle([&] {
      before = lt.Woken();
      log.add("holder");
      queued = c.queue(lt, log);
      log.add("holder end");
    }))
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(queued);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"holder", "holder end", "queued"}))
        << "the holder let go of the stack before running what it queued";
    std::this_thread::sleep_for(20ms);  // time for a needless wake-up to show
    EXPECT_EQ(lt.Woken(), before) << "the lwIP thread was woken for the holder's own work";
    lt.Stop();
  }
}

}  // namespace
}  // namespace halvik::tun

namespace halvik::tun {
namespace {

// Posters on several threads, whose commands post a follow-up from under the stack lock, while
// the thread is stopped part way: every command accepted runs once, each poster's in the order
// posted, and every follow-up accepted runs too.
TEST(LwipThreadHolder, EveryAcceptedCommandRunsOnceInOrderWhileStoppedUnderLoad) {
  constexpr int kPosters = 4, kEach = 2000;
  struct Poster {
    lwipThread* lt = nullptr;
    std::atomic<int> accepted{0}, followUps{0};
    int ran = 0, followUpsRan = 0, outOfOrder = 0;  // under the stack lock
  };
  lwipThread lt;
  lt.Start(nullptr);
  std::array<Poster, kPosters> posters;
  auto run = [](void* obj, uintptr_t seq) {
    auto* p = static_cast<Poster*>(obj);
    if (seq != static_cast<uintptr_t>(p->ran)) ++p->outOfOrder;
    ++p->ran;
    lwipThread::Command c;
    c.run = [](void* o, uintptr_t) { ++static_cast<Poster*>(o)->followUpsRan; };
    c.obj = p;
    if (seq % 2 == 0 ? p->lt->Defer(std::move(c)) : p->lt->Post(std::move(c))) ++p->followUps;
  };
  std::vector<std::thread> threads;
  for (auto& p : posters) {
    p.lt = &lt;
    threads.emplace_back([&p, &lt, run] {
      for (int i = 0; i < kEach; ++i) {
        lwipThread::Command c;
        c.run = run;
        c.obj = &p;
        c.arg = static_cast<uintptr_t>(p.accepted.load());
        if (!lt.Post(std::move(c))) break;
        ++p.accepted;
      }
    });
  }
  // Stop once some work is through, while the posters are still at it.
  while (posters[0].accepted.load() < kEach / 4) std::this_thread::yield();
  lt.Stop();
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < posters.size(); ++i) {
    SCOPED_TRACE("poster " + std::to_string(i));
    const Poster& p = posters[i];
    EXPECT_EQ(p.ran, p.accepted.load()) << "an accepted command was lost or run twice";
    EXPECT_EQ(p.outOfOrder, 0);
    EXPECT_EQ(p.followUpsRan, p.followUps.load()) << "a follow-up queued by the holder was lost";
  }
}

}  // namespace
}  // namespace halvik::tun

namespace halvik::tun {
namespace {

// Work queued by another thread while a holder has still to look at the queue is the holder's
// to run: the lwIP thread is not woken for it (it would only wait for the stack and find
// nothing to do).
TEST(LwipThreadHolder, WorkQueuedWhileAHolderHasStillToLookWakesNoThread) {
  lwipThread lt;
  lt.Start(nullptr);
  Log log;
  base::Event holding, release;
  std::atomic<uint64_t> before{0};
  std::thread holder([&] {
    while (!lt.RunIfIdle([&] {
      before = lt.Woken();
      holding.Set();
      release.Wait();
    }))
      std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(holding.WaitUntil(base::Now() + 5s));
  EXPECT_TRUE(lt.Post(logLine(log, "posted")));
  EXPECT_TRUE(lt.Defer(logLine(log, "deferred")));
  std::this_thread::sleep_for(20ms);  // time for a needless wake-up to show
  EXPECT_TRUE(log.get().empty()) << "ran while another thread held the stack";
  EXPECT_EQ(lt.Woken(), before.load()) << "the lwIP thread was woken for the holder's work";
  release.Set();
  holder.join();
  // The holder ran both before it let go.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"posted", "deferred"}));
  lt.Stop();
}

}  // namespace
}  // namespace halvik::tun
