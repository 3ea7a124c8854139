// Silence, dead time-outs and stall deadlines of a path, with synthetic times.
#include "session/liveness.h"

#include <gtest/gtest.h>

#include "support/mem_conn.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::memConn;

std::shared_ptr<path> makePath(transport::Kind kind, base::Time t0) {
  return newPath(0, memConn::pipe(kind).first, "x", t0);
}

// Adds the packet straight to the path's loss record, as nothing here goes through the connection.
// A packet marked done stays in the sent list but adds nothing to the in-flight count, the state
// an acknowledged packet leaves behind.
void send(path& p, base::Time at, bool done = false) {
  sentPacket sp;
  sp.sent = at;
  sp.size = 1000;
  sp.done = done;
  sp.ackEliciting = true;
  p.loss.sent.push_back(sp);
  if (!done) p.loss.inFlight += 1000;
}

// Silence runs from the later of the oldest unacknowledged send and the last sign of life. That
// sign is normally the later of receipt and own ack, but once another path holds a newer ack only
// the own ack counts: with receipt at 6 s and own ack at 4 s, a newest ack at 7 s gives 4 s, while
// one at 4 s gives 6 s.
TEST(Liveness, SilentSince) {
  const base::Time t0 = base::Now();
  struct Case {
    const char* name;
    bool inFlight;
    // Offsets from t0. A zero lastAcked or newest stands for a time that was never set, not for t0
    // itself.
    base::Duration lastRecv, lastAcked, newest, oldestSent;
    std::optional<base::Duration> want;
  } cases[] = {
      {"nothing in flight", false, 1s, 0s, 0s, 0s, std::nullopt},
      {"heard after sending: from the receipt", true, 5s, 0s, 0s, 2s, 5s},
      {"sent after hearing: from the send", true, 1s, 0s, 0s, 2s, 2s},
      {"acked later than heard: from the ack", true, 3s, 4s, 4s, 2s, 4s},
      {"another path acked more recently: own ack counts", true, 6s, 4s, 7s, 2s, 4s},
      {"own ack older, no newer elsewhere: the receipt", true, 6s, 4s, 4s, 2s, 6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from the enclosing function, so the lambda ends one case and lets
    // the next ones run.
    [&] {
      auto p = makePath(transport::Kind::Datagram, t0);
      p->times.lastRecv = t0 + c.lastRecv;
      p->times.lastAcked = c.lastAcked == 0s ? base::Time{} : t0 + c.lastAcked;
      if (c.inFlight) {
        send(*p, t0, true);  // an acknowledged one first: skipped
        send(*p, t0 + c.oldestSent);
      }
      auto got = silentSince(*p, c.newest == 0s ? base::Time{} : t0 + c.newest);
      ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
      if (got) EXPECT_EQ(*got, t0 + *c.want) << c.name;
    }();
  }
}

// The time-out is 3 * (smoothed + max(4 * rttvar, 1 ms)) + 75 ms, held between a floor that
// depends on the kind and a cap. 100 ms and 10 ms give 495 ms, so both floors show; 5 s and 1 s
// give 27.075 s, cut to 15 s. The last case uses 700 ms because its 2178 ms clears the 2 s
// datagram floor.
TEST(Liveness, DeadTimeout) {
  struct Case {
    const char* name;
    bool reliable;
    base::Duration smoothed, rttvar, want;
  } cases[] = {
      {"datagram floor", false, 100ms, 10ms, 2s},
      {"stream floor", true, 100ms, 10ms, 6s},
      {"initial estimate", false, 333ms, 166500us, 3 * (333ms + 666ms) + 75ms},
      {"capped", true, 5s, 1s, 15s},
      {"variation floor of 1 ms", false, 700ms, 0ms, 3 * 701ms + 75ms},
  };
  for (const auto& c : cases) {
    auto p = makePath(c.reliable ? transport::Kind::Stream : transport::Kind::Datagram, base::Now());
    p->rtt.smoothed = c.smoothed;
    p->rtt.rttvar = c.rttvar;
    EXPECT_EQ(deadTimeout(*p), c.want) << c.name;
  }
}

// The deadline is ten seconds after the earlier of the queueing start and the oldest outstanding
// send: 3 s and 2 s give 12 s. A minimum RTT of 2 s lengthens the wait to 16 s, so 3 s becomes 19
// s.
TEST(Liveness, StallDeadline) {
  const base::Time t0 = base::Now();
  struct Case {
    const char* name;
    bool reliable, alone;
    base::Duration minRTT;
    std::optional<base::Duration> queueSince, oldest, want;
  } cases[] = {
      {"datagram never stalls", false, true, 0s, 1s, 1s, std::nullopt},
      {"not alone", true, false, 0s, 1s, 1s, std::nullopt},
      {"nothing to measure", true, true, 0s, std::nullopt, std::nullopt, std::nullopt},
      {"queueing", true, true, 0s, 3s, std::nullopt, 13s},
      {"outstanding", true, true, 0s, std::nullopt, 2s, 12s},
      {"earlier of both", true, true, 0s, 3s, 2s, 12s},
      {"long RTT stretches it", true, true, 2s, 3s, std::nullopt, 19s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto p = makePath(c.reliable ? transport::Kind::Stream : transport::Kind::Datagram, t0);
      p->alone = c.alone;
      p->rtt.min = c.minRTT;
      if (c.queueSince) p->times.queueSince = t0 + *c.queueSince;
      if (c.oldest) send(*p, t0 + *c.oldest);
      auto got = stallDeadline(*p);
      ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
      if (got) EXPECT_EQ(*got, t0 + *c.want) << c.name;
    }();
  }
}

}  // namespace
}  // namespace halvik::session
