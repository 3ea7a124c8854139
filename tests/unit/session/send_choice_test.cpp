// The scheduler's choice of path for data, acknowledgements and backups, and the hedging age of
// stream paths, with synthetic times.
#include <gtest/gtest.h>

#include "send_rig.h"
#include "session/send_choice.h"
#include "session/send_path.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using testing::ccOf;
using testing::kDatagram;
using testing::kStream;
using testing::rigPath;
using testing::track;

constexpr sendWork kData{.streams = true};
constexpr sendWork kControl{.control = true};

// Two datagram paths: a fast one (10 ms, 10 MB/s) and a slow one (100 ms, 1 MB/s), both idle,
// paced, and far from their keep-alive.
struct twoPaths {
  explicit twoPaths(Time t0) : now(t0 + 1s) {
    fast = rigPath(0, kDatagram, t0);
    slow = rigPath(1, kDatagram, t0);
    fast->rtt.smoothed = 10ms;
    ccOf(*fast).delivery = 10e6;
    slow->rtt.smoothed = 100ms;
    ccOf(*slow).delivery = 1e6;
    for (auto* p : {fast.get(), slow.get()}) p->times.keepAlive = 15s;
    list = {fast, slow};
  }
  // Fills the fast path's window with bytes in flight.
  void fillFast(int64_t bytes) {
    track(*fast, now - 5ms, bytes);
    ccOf(*fast).cwnd = bytes;
  }
  Time now;
  std::shared_ptr<path> fast, slow;
  std::vector<std::shared_ptr<path>> list;
};

TEST(SendChoice, PicksTheSoonestDelivery) {
  twoPaths t(base::Now());
  auto c = choosePath(t.list, kData, t.now);
  EXPECT_EQ(c.p, t.fast.get());
  EXPECT_TRUE(c.data);
  EXPECT_EQ(choosePath(t.list, sendWork{}, t.now).p, nullptr) << "no work, nothing due";
}

TEST(SendChoice, WaitsForAFasterFullPathUntilItsEstimateCatchesUp) {
  twoPaths t(base::Now());
  t.fillFast(20'000);  // 10 ms + 2.1 ms, still far sooner than the slow path's 101 ms
  ASSERT_FALSE(ready(*t.fast, t.now));
  EXPECT_EQ(choosePath(t.list, kData, t.now).p, nullptr);
  twoPaths u(base::Now());
  u.fillFast(1'000'000);  // 10 ms + 100 ms: now behind the slow path
  EXPECT_EQ(choosePath(u.list, kData, u.now).p, u.slow.get());
}

// Two equal paths (10 ms, 12.5 MB/s). One has just been paced out with a window's worth in
// flight; the other is idle, but its smoothed RTT still holds the queue its last burst built.
// Judged by that RTT it would wait for the busy path and, unused, never learn better.
TEST(SendChoice, AnIdlePathIsNotJudgedByItsDrainedQueue) {
  const Time t0 = base::Now();
  const Time now = t0 + 1s;
  auto busy = rigPath(0, kDatagram, t0), idle = rigPath(1, kDatagram, t0);
  for (auto* p : {busy.get(), idle.get()}) {
    p->times.keepAlive = 15s;
    ccOf(*p).base = 10ms;
    ccOf(*p).delivery = 12.5e6;
  }
  busy->rtt.smoothed = 11ms;
  track(*busy, now - 1ms, 125'000);
  busy->times.nextSend = now + 100us;
  idle->rtt.smoothed = 30ms;
  std::vector<std::shared_ptr<path>> list{busy, idle};
  ASSERT_FALSE(ready(*busy, now));
  ASSERT_TRUE(ready(*idle, now));
  EXPECT_LT(deliveryTime(*idle, busy->maxPlain, now), deliveryTime(*busy, busy->maxPlain, now));
  EXPECT_EQ(choosePath(list, kData, now).p, idle.get());
}

TEST(SendChoice, HealthyPathsFirst) {
  twoPaths t(base::Now());
  t.fast->loss.ptoCount = 1;
  EXPECT_EQ(choosePath(t.list, kData, t.now).p, t.slow.get()) << "a timed-out path loses whatever its speed";
  // Only the timed-out path ready: it is used, there is no healthy path to wait for.
  twoPaths u(base::Now());
  u.fast->loss.ptoCount = 1;
  u.slow->times.nextSend = u.now + 1s;
  EXPECT_EQ(choosePath(u.list, kData, u.now).p, u.fast.get());
}

TEST(SendChoice, ProbesKeepAlivesAndControlComeFirst) {
  const Time t0 = base::Now();
  {
    twoPaths t(t0);
    t.slow->probes = 1;
    EXPECT_EQ(choosePath(t.list, sendWork{}, t.now).p, t.slow.get()) << "probes owed";
  }
  {
    twoPaths t(t0);
    t.slow->probes = 1;
    for (size_t i = 0; i < writerState::kQueueCap; ++i) t.slow->writer.out.TryPush(outPacket{});
    EXPECT_EQ(choosePath(t.list, sendWork{}, t.now).p, nullptr) << "probes wait for queue room";
  }
  {
    twoPaths t(t0);
    t.slow->times.lastSend = t.now - 15s;
    auto c = choosePath(t.list, sendWork{}, t.now);
    EXPECT_EQ(c.p, t.slow.get()) << "keep-alive due";
    EXPECT_TRUE(c.data);
  }
  {
    twoPaths t(t0);
    t.fillFast(20'000);
    t.slow->times.lastRecv = t.now;
    t.fast->times.lastRecv = t.now - 1ms;
    EXPECT_EQ(choosePath(t.list, kControl, t.now).p, t.slow.get()) << "control goes where the peer was heard last";
    t.fast->times.lastRecv = t.now;
    t.slow->times.nextSend = t.now + 1s;
    EXPECT_EQ(choosePath(t.list, kControl, t.now).p, t.fast.get()) << "whatever its window and pacing";
  }
}

TEST(SendChoice, Better) {
  const Time t0 = base::Now();
  const Time now = t0 + 1s;
  struct Case {
    const char* name;
    int ptoA, ptoB;
    std::optional<Duration> oldestA, oldestB;
    Duration rttA, rttB;
    bool want;
  } cases[] = {
      {"healthy beats timed out", 0, 1, std::nullopt, std::nullopt, 300ms, 10ms, true},
      {"timed out loses to healthy", 1, 0, std::nullopt, std::nullopt, 10ms, 300ms, false},
      {"both timed out: fresher wins", 2, 1, 500ms, 100ms, 300ms, 10ms, true},
      {"both timed out: staler loses", 1, 2, 100ms, 500ms, 10ms, 300ms, false},
      {"both timed out, equally fresh: sooner", 1, 1, 100ms, 100ms, 10ms, 300ms, true},
      {"both healthy: sooner delivery", 0, 0, std::nullopt, std::nullopt, 10ms, 300ms, true},
      {"equal delivery is not better", 0, 0, std::nullopt, std::nullopt, 10ms, 10ms, false},
  };
  for (const auto& c : cases) {
    auto a = rigPath(0, kDatagram, t0), b = rigPath(1, kDatagram, t0);
    a->loss.ptoCount = c.ptoA;
    b->loss.ptoCount = c.ptoB;
    if (c.oldestA) track(*a, t0 + *c.oldestA, 100);
    if (c.oldestB) track(*b, t0 + *c.oldestB, 100);
    a->rtt.smoothed = c.rttA;
    b->rtt.smoothed = c.rttB;
    ccOf(*a).delivery = ccOf(*b).delivery = 1e6;
    EXPECT_EQ(better(*a, *b, now), c.want) << c.name;
  }
}

TEST(SendChoice, AckPathAndBackup) {
  const Time t0 = base::Now();
  auto a = rigPath(0, kDatagram, t0), b = rigPath(1, kDatagram, t0), c = rigPath(2, kDatagram, t0);
  std::vector<std::shared_ptr<path>> list{a, b, c};
  b->times.lastRecv = c->times.lastRecv = t0 + 2s;
  EXPECT_EQ(ackPath(list), b.get()) << "latest receipt, first of equals";
  for (size_t i = 0; i < writerState::kQueueCap; ++i) b->writer.out.TryPush(outPacket{});
  EXPECT_EQ(ackPath(list), c.get()) << "a full queue is passed over";

  struct Case {
    const char* name;
    std::optional<Duration> oldest;  // on the ack path
    Duration lastAcked, now;
    bool wantBackup;
  } cases[] = {
      {"nothing unacknowledged", std::nullopt, 0s, 10s, false},
      {"waiting less than 300 ms", 1s, 0s, 1299ms, false},
      {"waiting 300 ms", 1s, 0s, 1300ms, true},
      {"acknowledged after the oldest was sent", 1s, 1100ms, 5s, false},
  };
  for (const auto& k : cases) {
    auto x = rigPath(0, kDatagram, t0), y = rigPath(1, kDatagram, t0), z = rigPath(2, kDatagram, t0);
    x->rtt.smoothed = 100ms;
    if (k.oldest) track(*x, t0 + *k.oldest);
    x->times.lastAcked = t0 + k.lastAcked;
    y->times.lastAcked = t0 + 1s;
    z->times.lastAcked = t0 + 2s;
    std::vector<std::shared_ptr<path>> l{x, y, z};
    path* want = k.wantBackup ? z.get() : nullptr;
    EXPECT_EQ(ackBackup(l, x.get(), t0 + k.now), want) << k.name;
  }
  auto lone = rigPath(0, kDatagram, t0);
  track(*lone, t0);
  std::vector<std::shared_ptr<path>> one{lone};
  EXPECT_EQ(ackBackup(one, lone.get(), t0 + 10s), nullptr) << "no second path";
  EXPECT_EQ(ackBackup(list, nullptr, t0 + 10s), nullptr);
  // The backup age is twice the smoothed RTT once that exceeds 150 ms.
  auto slowAck = rigPath(0, kDatagram, t0);
  slowAck->rtt.smoothed = 400ms;
  track(*slowAck, t0);
  std::vector<std::shared_ptr<path>> two{slowAck, c};
  EXPECT_EQ(ackBackup(two, slowAck.get(), t0 + 799ms), nullptr);
  EXPECT_EQ(ackBackup(two, slowAck.get(), t0 + 800ms), c.get());
}

TEST(SendChoice, ProbeOnly) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    int otherPto;
    std::optional<Duration> oldestSelf, oldestOther;
    bool want;
  } cases[] = {
      {"another healthy path takes the data", 0, 1s, 1s, true},
      {"another timed-out but fresher path", 1, 1s, 2s, true},
      {"the other is staler: the probes carry data", 1, 2s, 1s, false},
  };
  for (const auto& c : cases) {
    auto self = rigPath(0, kDatagram, t0), other = rigPath(1, kDatagram, t0);
    self->loss.ptoCount = 1;
    other->loss.ptoCount = c.otherPto;
    if (c.oldestSelf) track(*self, t0 + *c.oldestSelf);
    if (c.oldestOther) track(*other, t0 + *c.oldestOther);
    std::vector<std::shared_ptr<path>> l{self, other};
    EXPECT_EQ(probeOnly(l, *self), c.want) << c.name;
  }
  auto lone = rigPath(0, kDatagram, t0);
  std::vector<std::shared_ptr<path>> one{lone};
  EXPECT_FALSE(probeOnly(one, *lone)) << "the only path carries data in its probes";
}

TEST(SendChoice, HedgeAge) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    Duration ownMin, otherSmoothed;
    int otherPto;
    std::optional<Duration> want;
  } cases[] = {
      {"floor of 500 ms", 10ms, 50ms, 0, 500ms},
      {"twice the other's RTT plus 100 ms", 10ms, 300ms, 0, 700ms},
      {"twice the own minimum RTT plus 100 ms", 400ms, 50ms, 0, 900ms},
      {"no healthy other path", 10ms, 50ms, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = rigPath(0, kStream, t0), o = rigPath(1, kDatagram, t0);
    s->rtt.min = c.ownMin;
    o->rtt.smoothed = c.otherSmoothed;
    o->loss.ptoCount = c.otherPto;
    std::vector<std::shared_ptr<path>> l{s, o};
    EXPECT_EQ(hedgeAge(l, *s), c.want) << c.name;
    track(*s, t0 + 1s);
    s->loss.sent.front().hedged = true;
    track(*s, t0 + 2s);
    Time want = c.want ? t0 + 2s + *c.want : Time{};
    EXPECT_EQ(hedgeAt(l, *s), want) << c.name << ": from the first packet not yet hedged";
  }
}

}  // namespace
}  // namespace halvik::session
