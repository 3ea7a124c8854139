// The send task's timer table: when each timer of a path is armed and for when, that the wake
// is the earliest of them, when each falls due, and that a round fires exactly what has.
#include "session/send_timers.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "send_rig.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;
using testing::ccOf;
using testing::kDatagram;
using testing::kStream;
using testing::sendRig;
using testing::track;

const char* nameOf(sendTimer t) {
  switch (t) {
    case sendTimer::idle: return "idle";
    case sendTimer::ack: return "ack";
    case sendTimer::silence: return "silence";
    case sendTimer::stall: return "stall";
    case sendTimer::hedge: return "hedge";
    case sendTimer::loss: return "loss";
    case sendTimer::pto: return "pto";
    case sendTimer::keepAlive: return "keepAlive";
    case sendTimer::probe: return "probe";
    case sendTimer::pacing: return "pacing";
  }
  return "?";
}

// Two paths a (the one looked at) and b, quiet and with nothing in flight: every send time at
// t0 + 100 s so that no keep-alive comes near, initial RTT estimates.
struct twoPaths {
  sendRig r;
  std::shared_ptr<path> a, b;
  Time t0;
  twoPaths(transport::Kind kindA, transport::Kind kindB) : t0(r.t0) {
    a = r.add(kindA);
    b = r.add(kindB);
    for (auto* p : {a.get(), b.get()}) p->times.lastSend = p->times.lastRecv = t0 + 100s;
  }
};

TEST(SendTimers, WhenEachPathTimerIsArmed) {
  struct Case {
    const char* name;
    transport::Kind kindA, kindB;
    sendTimer timer;
    std::function<void(twoPaths&)> set;
    std::optional<Duration> want;  // after t0; none: not armed
    bool work = false;
    bool alone = false;  // b is gone
  } cases[] = {
      {"keep-alive: 15 s after the last send", kStream, kStream, sendTimer::keepAlive,
       [](twoPaths& x) { x.a->times.lastSend = x.t0; }, 15s},
      {"keep-alive: deferred while the queue is full", kStream, kStream, sendTimer::keepAlive,
       [](twoPaths& x) {
         x.a->times.lastSend = x.t0;
         x.a->writer.staged = static_cast<int>(writerState::kQueueCap);
       },
       std::nullopt},
      {"silence: deadTimeout after the packet sent since the last receipt", kDatagram, kDatagram,
       sendTimer::silence,
       [](twoPaths& x) {
         x.a->times.lastRecv = x.t0;
         track(*x.a, x.t0 + 1s);
       },
       1s + 3072ms},
      {"silence: not armed with nothing in flight", kDatagram, kDatagram, sendTimer::silence,
       [](twoPaths&) {}, std::nullopt},
      {"stall: a lone stream path queueing since 2 s", kStream, kStream, sendTimer::stall,
       [](twoPaths& x) {
         x.a->alone = true;
         x.a->times.queueSince = x.t0 + 2s;
       },
       12s},
      {"stall: not for a stream path that is not alone", kStream, kStream, sendTimer::stall,
       [](twoPaths& x) { x.a->times.queueSince = x.t0 + 2s; }, std::nullopt},
      {"hedge: the hedge age after the oldest packet", kStream, kDatagram, sendTimer::hedge,
       [](twoPaths& x) {
         x.b->rtt.smoothed = 100ms;
         track(*x.a, x.t0 + 1s);
       },
       1s + 500ms},
      {"hedge: not without a healthy other path", kStream, kDatagram, sendTimer::hedge,
       [](twoPaths& x) {
         x.b->loss.ptoCount = 1;
         track(*x.a, x.t0 + 1s);
       },
       std::nullopt},
      {"hedge: never on a datagram path", kDatagram, kDatagram, sendTimer::hedge,
       [](twoPaths& x) { track(*x.a, x.t0 + 1s); }, std::nullopt},
      {"loss: the loss time of a datagram path", kDatagram, kDatagram, sendTimer::loss,
       [](twoPaths& x) { x.a->loss.lossTime = x.t0 + 3s; }, 3s},
      {"loss: never on a stream path", kStream, kDatagram, sendTimer::loss,
       [](twoPaths& x) { x.a->loss.lossTime = x.t0 + 3s; }, std::nullopt},
      {"pto: one probe time-out after the last eliciting packet, alone", kDatagram, kDatagram,
       sendTimer::pto,
       [](twoPaths& x) {
         track(*x.a, x.t0 + 1s);
         x.a->times.lastEliciting = x.t0 + 1s;
       },
       1s + 1024ms, false, true},
      {"pto: with several paths from the oldest outstanding packet", kDatagram, kDatagram,
       sendTimer::pto,
       [](twoPaths& x) {
         track(*x.a, x.t0 + 1s);
         x.a->times.lastEliciting = x.t0 + 5s;
       },
       1s + 1024ms},
      {"pto: never on a stream path", kStream, kDatagram, sendTimer::pto,
       [](twoPaths& x) {
         track(*x.a, x.t0 + 1s);
         x.a->times.lastEliciting = x.t0 + 1s;
       },
       std::nullopt},
      {"probe: an idle healthy path while b has data in flight", kDatagram, kDatagram,
       sendTimer::probe,
       [](twoPaths& x) {
         track(*x.b, x.t0);
         x.a->times.lastData = x.t0 + 2s;
         x.a->times.probeGap = 1s;
       },
       3s},
      {"probe: not while nothing is in flight anywhere", kDatagram, kDatagram, sendTimer::probe,
       [](twoPaths& x) { x.a->times.lastData = x.t0 + 2s; }, std::nullopt},
      {"probe: not on a path with a probe time-out", kDatagram, kDatagram, sendTimer::probe,
       [](twoPaths& x) {
         track(*x.b, x.t0);
         x.a->loss.ptoCount = 1;
       },
       std::nullopt},
      {"probe: not on a lone path", kDatagram, kDatagram, sendTimer::probe,
       [](twoPaths& x) { track(*x.a, x.t0); }, std::nullopt, false, true},
      {"pacing: the release time while there is work", kDatagram, kDatagram, sendTimer::pacing,
       [](twoPaths& x) { x.a->times.nextSend = x.t0 + 5ms; }, 5ms, true},
      {"pacing: at a high rate, once the whole quantum is due", kDatagram, kDatagram,
       sendTimer::pacing,
       [](twoPaths& x) {
         ccOf(*x.a).pacing = 13.5e6;  // ten packets of the rig's 1,350 bytes per millisecond
         x.a->times.nextSend = x.t0 + 5ms;
       },
       5900us, true},
      {"pacing: not while the round has begun the quantum", kDatagram, kDatagram, sendTimer::pacing,
       [](twoPaths& x) {
         ccOf(*x.a).pacing = 13.5e6;
         x.a->times.nextSend = x.t0;
         x.a->times.pacedAt = x.t0;
       },
       std::nullopt, true},
      {"pacing: not without work", kDatagram, kDatagram, sendTimer::pacing,
       [](twoPaths& x) { x.a->times.nextSend = x.t0 + 5ms; }, std::nullopt},
      {"pacing: not while the window is full", kDatagram, kDatagram, sendTimer::pacing,
       [](twoPaths& x) {
         x.a->times.nextSend = x.t0 + 5ms;
         track(*x.a, x.t0, ccOf(*x.a).cwnd);
       },
       std::nullopt, true},
      {"pacing: not for a release time already past", kDatagram, kDatagram, sendTimer::pacing,
       [](twoPaths& x) { x.a->times.nextSend = x.t0; }, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoPaths x(c.kindA, c.kindB);
    std::lock_guard lk(x.r.s->lock());
    if (c.alone) x.r.s->pathsLocked().pop_back();
    c.set(x);
    const timerInputs in = timerInputsOf(x.r.s->pathsLocked(), Time{}, Time{},
                                         sendWork{.streams = c.work}, x.t0);
    const Time got = deadline(c.timer, *x.a, in);
    if (c.want)
      EXPECT_EQ(got, x.t0 + *c.want);
    else
      EXPECT_TRUE(base::IsZero(got)) << "armed at " << (got - x.t0).count() << " ns after t0";
    EXPECT_EQ(deadlinesOf(*x.a, in)[static_cast<size_t>(c.timer)], got) << "the table's column";
  }
}

// The wake is the earliest armed deadline of any timer, of either path or of the session; a
// deadline already past wakes at once.
TEST(SendTimers, NextDeadlineIsTheEarliestArmed) {
  twoPaths x(kDatagram, kDatagram);
  std::lock_guard lk(x.r.s->lock());
  x.a->loss.lossTime = x.t0 + 7s;
  x.b->loss.lossTime = x.t0 + 4s;
  const pathList paths = x.r.s->pathsLocked();
  const Time idle = x.t0 + 60s;
  EXPECT_EQ(nextDeadline(timerInputsOf(paths, idle, Time{}, {}, x.t0)), x.t0 + 4s) << "b's loss time";
  EXPECT_EQ(nextDeadline(timerInputsOf(paths, idle, x.t0 + 2s, {}, x.t0)), x.t0 + 2s) << "the ACK";
  EXPECT_EQ(nextDeadline(timerInputsOf(paths, x.t0 + 1s, x.t0 + 2s, {}, x.t0)), x.t0 + 1s) << "idle";
  EXPECT_EQ(nextDeadline(timerInputsOf(paths, idle, Time{}, {}, x.t0 + 5s)), x.t0 + 5s) << "not before now";
  x.r.s->pathsLocked().clear();
  EXPECT_EQ(nextDeadline(timerInputsOf(x.r.s->pathsLocked(), idle, Time{}, {}, x.t0)), idle)
      << "no paths: the session's own";
}

TEST(SendTimers, FallenDue) {
  const Time d = base::Now();
  for (size_t i = 0; i < kSendTimers; ++i) {
    const auto t = static_cast<sendTimer>(i);
    SCOPED_TRACE(nameOf(t));
    const bool pastOnly = t == sendTimer::idle || t == sendTimer::silence || t == sendTimer::stall;
    EXPECT_FALSE(fallenDue(t, Time{}, d)) << "unset never falls due";
    EXPECT_FALSE(fallenDue(t, d, d - 1ns));
    EXPECT_EQ(fallenDue(t, d, d), !pastOnly) << "at the deadline";
    EXPECT_TRUE(fallenDue(t, d, d + 1ns));
  }
}

// A round at a path timer's deadline, and one a nanosecond later, fire what the table says.
TEST(SendTimers, RoundsFireWhatHasFallenDue) {
  struct Case {
    const char* name;
    transport::Kind kind;
    sendTimer timer;
    std::function<void(twoPaths&)> set;
    std::function<bool(twoPaths&, const Session::prepared&)> fired;
    bool atDeadline;  // fires at its deadline, not only once it has passed
  } cases[] = {
      {"silence removes the path", kDatagram, sendTimer::silence,
       [](twoPaths& x) {
         x.a->times.lastRecv = x.t0;
         track(*x.a, x.t0);
       },
       [](twoPaths& x, const Session::prepared& r) {
         return r.remove.size() == 1 && r.remove[0] == x.a && !x.a->stalled;
       },
       false},
      {"stall removes the path as stalled", kStream, sendTimer::stall,
       [](twoPaths& x) {
         x.r.s->pathsLocked().pop_back();
         x.a->alone = true;
         x.a->times.queueSince = x.t0;
       },
       [](twoPaths& x, const Session::prepared& r) {
         return r.remove.size() == 1 && r.remove[0] == x.a && x.a->stalled;
       },
       false},
      {"loss runs loss detection", kDatagram, sendTimer::loss,
       [](twoPaths& x) {
         x.a->loss.lossTime = x.t0 + 1s;
         x.a->times.lastEliciting = x.t0 + 100s;  // no probe time-out near
       },
       [](twoPaths& x, const Session::prepared&) { return base::IsZero(x.a->loss.lossTime); }, true},
      {"pto runs the probe time-out", kDatagram, sendTimer::pto,
       [](twoPaths& x) {
         track(*x.a, x.t0);
         x.a->times.lastEliciting = x.t0;
         x.a->times.lastRecv = x.t0 + 100s;  // silence far off
       },
       [](twoPaths& x, const Session::prepared&) { return x.a->loss.ptoCount == 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Duration after : {0ns, 1ns}) {
      twoPaths x(c.kind, kDatagram);
      Time due;
      {
        std::lock_guard lk(x.r.s->lock());
        c.set(x);
        due = deadline(c.timer, *x.a, timerInputsOf(x.r.s->pathsLocked(), Time{}, Time{}, {}, x.t0));
      }
      ASSERT_FALSE(base::IsZero(due));
      auto res = x.r.s->prepare(due + after);
      std::lock_guard lk(x.r.s->lock());
      EXPECT_EQ(c.fired(x, res), after > 0ns || c.atDeadline)
          << (after == 0ns ? "at the deadline" : "just after it");
    }
  }
}

}  // namespace
}  // namespace halvik::session
