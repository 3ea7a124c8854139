#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/signal.h"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

// One of each kind of case, so every test can ask Select over all of them.
struct Sources {
  Signal sig;
  Queue<int> q{1};
  Queue<int> full{1};
  Event ev;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  Sources() { EXPECT_TRUE(full.TryPush(0)); }
  int select(Time deadline) {
    return Select({sig.Ready(), q.Readable(), ev.Waitable(), ctx.first.Done(), full.Writable()},
                  deadline);
  }
};

struct WakeCase {
  const char* name;
  int want;
  std::function<void(Sources&)> wake;
};

const std::vector<WakeCase>& wakeCases() {
  static const std::vector<WakeCase> cases = {
      {"signal put", 0, [](Sources& s) { s.sig.Put(); }},
      {"queue push", 1, [](Sources& s) { EXPECT_TRUE(s.q.TryPush(5)); }},
      {"queue close", 1, [](Sources& s) { s.q.Close(); }},
      {"event set", 2, [](Sources& s) { s.ev.Set(); }},
      {"context cancel", 3, [](Sources& s) { s.ctx.second(); }},
      {"room made in a full queue", 4, [](Sources& s) { EXPECT_EQ(s.full.TryPop(), 0); }},
  };
  return cases;
}

TEST(Select, ReadyBeforeTheCallReturnsAtOnce) {
  for (const WakeCase& c : wakeCases()) {
    SCOPED_TRACE(c.name);
    Sources s;
    c.wake(s);
    EXPECT_EQ(s.select(Now() + 5s), c.want);
  }
}

TEST(Select, WakesWhenAnotherThreadMakesACaseReady) {
  for (const WakeCase& c : wakeCases()) {
    SCOPED_TRACE(c.name);
    Sources s;
    std::thread t([&] {
      std::this_thread::sleep_for(1ms);
      c.wake(s);
    });
    EXPECT_EQ(s.select(Now() + 5s), c.want);
    t.join();
  }
}

TEST(Select, DeadlineWithNothingReady) {
  Sources s;
  Time start = Now();
  EXPECT_EQ(s.select(start + 3ms), -1);
  EXPECT_GE(Now() - start, 3ms);
  EXPECT_EQ(s.select(start), -1);  // a past deadline only polls
}

TEST(Select, FirstReadyCaseInListOrderAndSignalIsTaken) {
  Signal a, b;
  Event e;
  e.Set();
  b.Put();
  EXPECT_EQ(Select({a.Ready(), b.Ready(), e}), 1);
  EXPECT_FALSE(b.TryTake());  // choosing a signal's case took it
  EXPECT_EQ(Select({a.Ready(), b.Ready(), e}), 2);
  a.Put();
  b.Put();
  EXPECT_EQ(Select({a.Ready(), b.Ready(), e}), 0);
  EXPECT_TRUE(b.TryTake());  // cases after the chosen one are not tested
}

TEST(Select, ManyCasesBeyondTheInlineNodes) {
  std::deque<Signal> sigs(20);
  std::vector<Case> cases;
  for (auto& s : sigs) cases.push_back(s.Ready());
  std::thread t([&] {
    std::this_thread::sleep_for(1ms);
    sigs[17].Put();
  });
  EXPECT_EQ(Select(cases, Now() + 5s), 17);
  t.join();
}

TEST(Select, NoWakeIsLostBetweenTestAndWait) {
  // The waker races each Select's test-then-sleep; a lost wake would sit out the 5 s deadline.
  constexpr int kRounds = 3000;
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    Signal sig;
    Queue<int> q(1);
    std::deque<Event> events(kRounds);
    Signal ack;
    std::thread waker([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (kind == 0) sig.Put();
        if (kind == 1) {
          ASSERT_TRUE(q.Push(i));
        }
        if (kind == 2) events[i].Set();
        ASSERT_TRUE(ack.WaitUntil(Now() + 5s));
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      int got = Select({sig.Ready(), q.Readable(), events[i]}, Now() + 5s);
      ASSERT_EQ(got, kind) << "round " << i;
      if (got == 1) {
        ASSERT_EQ(q.TryPop(), i);
      }
      ack.Put();
    }
    waker.join();
  }
}

TEST(Select, ManySelectsOnOneSource) {
  Event e;
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      Signal never;
      if (Select({never.Ready(), e}, Now() + 5s) == 1) woken.fetch_add(1);
    });
  std::this_thread::sleep_for(1ms);
  e.Set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 6);
}

}  // namespace
}  // namespace halvik::base
