// What the scheduler reads off one path: readiness, windows, delivery times, pacing, keep-alive
// and probe time-out schedules, and the goodput estimate, all with synthetic times.
#include <gtest/gtest.h>

#include "send_rig.h"
#include "session/goodput.h"
#include "session/pacing.h"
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

void fillQueue(path& p, int n) {
  for (int i = 0; i < n; ++i) p.writer.out.TryPush(outPacket{});
}

TEST(SendPath, Ready) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    transport::Kind kind;
    bool alone;
    int queued, probes;
    int64_t inFlight, cwnd;
    Duration base, latest, nextSend;  // nextSend relative to now
    bool want;
  } cases[] = {
      {"idle datagram", kDatagram, false, 0, 0, 0, 100'000, 0s, 0s, 0s, true},
      {"pacing time not come", kDatagram, false, 0, 0, 0, 100'000, 0s, 0s, 1ms, false},
      {"window full", kDatagram, false, 0, 0, 99'000, 100'000, 0s, 0s, 0s, false},
      {"window just holds a packet", kDatagram, false, 0, 0, 100'000 - 1350, 100'000, 0s, 0s, 0s, true},
      {"window full but probes owed", kDatagram, false, 0, 2, 99'000, 100'000, 0s, 0s, 1ms, true},
      {"queue above 54", kDatagram, false, 55, 2, 0, 100'000, 0s, 0s, 0s, false},
      {"queue at 54", kDatagram, false, 54, 0, 0, 100'000, 0s, 0s, 0s, true},
      {"stream ignores pacing", kStream, false, 0, 0, 0, 100'000, 0s, 0s, 1s, true},
      {"stream alone with two queued", kStream, true, 2, 0, 0, 100'000, 0s, 0s, 0s, false},
      {"stream alone with one queued", kStream, true, 1, 0, 0, 100'000, 0s, 0s, 0s, true},
      {"stream queueing", kStream, false, 0, 0, 1000, 100'000, 50ms, 201ms, 0s, false},
      {"stream at the queueing bound", kStream, false, 0, 0, 1000, 100'000, 50ms, 200ms, 0s, true},
      {"stream queueing but nothing in flight", kStream, false, 0, 0, 0, 100'000, 50ms, 300ms, 0s, true},
  };
  for (const auto& c : cases) {
    auto p = rigPath(0, c.kind, t0);
    p->alone = c.alone;
    fillQueue(*p, c.queued);
    p->probes = c.probes;
    p->loss.inFlight = c.inFlight;
    ccOf(*p).cwnd = c.cwnd;
    ccOf(*p).base = c.base;
    p->rtt.latest = c.latest;
    const Time now = t0 + 1s;
    p->times.nextSend = now + c.nextSend;
    EXPECT_EQ(ready(*p, now), c.want) << c.name;
  }
}

TEST(SendPath, Window) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    transport::Kind kind;
    bool alone, sample;
    int64_t cwnd, want;
  } cases[] = {
      {"datagram: the controller's", kDatagram, true, true, 30'000, 30'000},
      {"stream with others: twice the controller's", kStream, false, true, 30'000, 60'000},
      {"stream: at least two packets", kStream, false, true, 1000, 2 * 1350},
      {"stream alone with a sample", kStream, true, true, 30'000, 4 << 20},
      {"stream alone without a sample", kStream, true, false, 30'000, 60'000},
  };
  for (const auto& c : cases) {
    auto p = rigPath(0, c.kind, t0);
    p->alone = c.alone;
    p->rtt.hasSample = c.sample;
    ccOf(*p).cwnd = c.cwnd;
    EXPECT_EQ(window(*p), c.want) << c.name;
  }
}

TEST(SendPath, RateAndDeliveryTime) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    double delivery, goodput;
    Duration stampAge;
    double want;
  } rates[] = {
      {"no goodput", 2e6, 0, 0s, 2e6},
      {"recent goodput holds the estimate down", 2e6, 1e6, 1s, 1e6},
      {"recent goodput above the estimate", 1e6, 2e6, 1s, 1e6},
      {"goodput without an estimate", 0, 1e6, 1s, 1e6},
      {"old goodput ignored", 2e6, 1e6, 10s, 2e6},
  };
  for (const auto& c : rates) {
    auto p = rigPath(0, kDatagram, t0);
    ccOf(*p).delivery = c.delivery;
    p->goodput.rate = c.goodput;
    p->goodput.stamp = t0;
    EXPECT_DOUBLE_EQ(rate(*p, t0 + c.stampAge), c.want) << c.name;
  }

  auto d = rigPath(0, kDatagram, t0);
  d->rtt.smoothed = 50ms;
  ccOf(*d).delivery = 1e6;
  track(*d, t0, 9000);
  EXPECT_EQ(deliveryTime(*d, 1000, t0 + 1s), 60ms) << "smoothed RTT plus bytes ahead at the rate";
  ccOf(*d).delivery = 0;
  ccOf(*d).cwnd = 200'000;  // 4 MB/s at 50 ms
  EXPECT_EQ(deliveryTime(*d, 1000, t0 + 1s), 52500us) << "no rate: window per RTT";

  auto s = rigPath(0, kStream, t0);
  s->rtt.smoothed = 50ms;
  ccOf(*s).delivery = 1e6;
  track(*s, t0, 9000);
  EXPECT_EQ(deliveryTime(*s, 1000, t0 + 200ms), 210ms) << "a stream path waits behind its oldest packet";
  EXPECT_EQ(deliveryTime(*s, 1000, t0 + 10ms), 60ms);
}

// A smoothed RTT taken while the path's own queue was full says nothing about a packet sent
// after that queue has drained: the round trip is bounded by the minimum RTT plus the time to
// deliver what is still in flight.
TEST(SendPath, DeliveryTimeForgetsADrainedQueue) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    transport::Kind kind;
    Duration smoothed, minRTT;
    int64_t inFlight;
    Duration oldestAge;  // of the one packet in flight, when there is one
    Duration want;
  } cases[] = {
      // 12.5 MB/s: 1250 bytes take 100 us, 125,000 bytes 10 ms.
      {"idle after a queue: the minimum RTT", kDatagram, 30ms, 10ms, 0, 0s, 10100us},
      {"what is in flight bounds the queue", kDatagram, 30ms, 10ms, 125'000, 1ms, 30100us},
      {"a smoothed RTT below the bound stands", kDatagram, 12ms, 10ms, 125'000, 1ms, 22100us},
      {"no minimum RTT yet", kDatagram, 30ms, 0s, 0, 0s, 30100us},
      {"a stream path still waits behind its oldest packet", kStream, 30ms, 10ms, 1250, 40ms, 40200us},
  };
  for (const auto& c : cases) {
    auto p = rigPath(0, c.kind, t0);
    const Time now = t0 + 1s;
    p->rtt.smoothed = c.smoothed;
    ccOf(*p).base = c.minRTT;
    ccOf(*p).delivery = 12.5e6;
    if (c.inFlight > 0) track(*p, now - c.oldestAge, c.inFlight);
    EXPECT_EQ(deliveryTime(*p, 1250, now), c.want) << c.name;
  }
}

TEST(SendPath, PacingBurstThenGaps) {
  const Time t0 = base::Now();
  auto p = rigPath(0, kDatagram, t0);
  ccOf(*p).pacing = 1.2e6;  // 1 ms per 1200 bytes
  ccOf(*p).cwnd = 1 << 30;
  p->times.nextSend = t0 - 1h;
  const Time now = t0 + 1s;
  int burst = 0;
  while (ready(*p, now) && burst < 100) {
    pace(*p, 1200, now);
    p->loss.inFlight += 1200;
    ++burst;
  }
  EXPECT_EQ(burst, 10);
  EXPECT_EQ(p->times.nextSend, now + 1ms);
  EXPECT_FALSE(ready(*p, now + 999us));
  ASSERT_TRUE(ready(*p, now + 1ms));
  pace(*p, 1200, now + 1ms);
  EXPECT_EQ(p->times.nextSend, now + 2ms) << "after the burst, one gap apart";

  auto s = rigPath(0, kStream, t0);
  ccOf(*s).pacing = 1.2e6;
  pace(*s, 1200, now);
  EXPECT_TRUE(base::IsZero(s->times.nextSend)) << "stream paths are not paced";
}

// The rig's full-size packet is 1,350 bytes: a quantum is the whole packets of a millisecond
// at the pacing rate, from 1 up to the burst allowance plus one.
TEST(SendPath, PacingQuantum) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    transport::Kind kind;
    double rate;
    int want;
  } cases[] = {
      {"no rate yet", kDatagram, 0, 1},
      {"below a packet per millisecond", kDatagram, 1.2e6, 1},
      {"50 Mbit/s", kDatagram, 6.25e6, 4},
      {"ten packets per millisecond", kDatagram, 13.5e6, 10},
      {"1 Gbit/s: the burst allowance caps it", kDatagram, 125e6, kPacingBurstGaps + 1},
      {"stream paths are not paced", kStream, 125e6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rigPath(0, c.kind, t0);
    ccOf(*p).pacing = c.rate;
    EXPECT_EQ(pacingQuantum(*p), c.want);
  }
}

// At 13.5 MB/s a gap is 100 us and a quantum ten packets: the path waits until the tenth is
// due, one round (one now) sends all ten, and the next quantum starts ten gaps later, so that
// the average rate is still the pacing rate.
TEST(SendPath, HighRateReleasesAQuantumAtOnce) {
  const Time t0 = base::Now();
  auto p = rigPath(0, kDatagram, t0);
  ccOf(*p).pacing = 13.5e6;
  ccOf(*p).cwnd = 1 << 30;
  const Time due = t0 + 1s;
  p->times.nextSend = due;
  EXPECT_FALSE(ready(*p, due)) << "one packet due is not a quantum";
  EXPECT_FALSE(ready(*p, due + 899us));
  const Time round = due + 900us;
  EXPECT_EQ(releaseAt(*p), round);
  int sent = 0;
  while (ready(*p, round) && sent < 100) {
    pace(*p, 1350, round);
    p->loss.inFlight += 1350;
    ++sent;
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(p->times.nextSend, due + 1ms);
  EXPECT_FALSE(ready(*p, due + 1ms)) << "a later round waits for the next whole quantum";
  EXPECT_EQ(releaseAt(*p), round + 1ms);
  EXPECT_TRUE(ready(*p, round + 1ms));
}

TEST(SendPath, KeepAliveAt) {
  const Time t0 = base::Now();
  struct Case {
    const char* name;
    transport::Kind kind;
    Duration lastSend, lastRecv;
    std::optional<Duration> lastRecvData;
    Duration want;
  } cases[] = {
      {"idle datagram path", kDatagram, 3s, 5s, std::nullopt, 18s},
      {"stream path with recent data", kStream, 3s, 5s, 4s, 18s},
      {"datagram with data 9 s before the last receipt", kDatagram, 3s, 13s, 4s, 14s},
      {"datagram with data 10 s before the last receipt", kDatagram, 3s, 14s, 4s, 18s},
      {"datagram that sent last", kDatagram, 7s, 5s, 5s, 8s},
  };
  for (const auto& c : cases) {
    auto p = rigPath(0, c.kind, t0);
    p->times.keepAlive = 15s;
    p->times.lastSend = t0 + c.lastSend;
    p->times.lastRecv = t0 + c.lastRecv;
    p->times.lastRecvData = c.lastRecvData ? t0 + *c.lastRecvData : Time{};
    EXPECT_EQ(keepAliveAt(*p), t0 + c.want) << c.name;
  }
}

TEST(SendPath, PtoDeadlineSchedule) {
  const Time t0 = base::Now();
  auto make = [&] {
    auto p = rigPath(0, kDatagram, t0);
    p->rtt.smoothed = 100ms;
    p->rtt.rttvar = 10ms;
    track(*p, t0 + 1s);
    p->times.lastEliciting = t0 + 2s;
    p->times.lastAcked = t0 + 500ms;
    p->loss.lastPTO = t0 + 1500ms;
    return p;
  };
  // From the last ack-eliciting packet on a lone path, with the backoff capped at 2 s.
  const Duration lone[] = {165ms, 330ms, 660ms, 1320ms, 2s, 2s, 2s, 2s};
  for (int k = 0; k < 8; ++k) {
    auto p = make();
    p->loss.ptoCount = k;
    EXPECT_EQ(ptoDeadline(*p, false), t0 + 2s + lone[k]) << "ptoCount " << k;
  }
  // With several paths one doubling at most, from the latest of the oldest packet, the last
  // acknowledgement and the last time-out.
  struct Case {
    int ptoCount;
    Duration lastAcked, lastPTO, want;
  } several[] = {
      {0, 500ms, 0s, 1s + 165ms},
      {1, 500ms, 1500ms, 1500ms + 330ms},
      {4, 500ms, 1500ms, 1500ms + 330ms},
      {1, 1700ms, 1500ms, 1700ms + 330ms},
  };
  for (const auto& c : several) {
    auto p = make();
    p->loss.ptoCount = c.ptoCount;
    p->times.lastAcked = t0 + c.lastAcked;
    p->loss.lastPTO = c.lastPTO == 0s ? Time{} : t0 + c.lastPTO;
    EXPECT_EQ(ptoDeadline(*p, true), t0 + c.want) << "ptoCount " << c.ptoCount;
  }
  auto idle = rigPath(0, kDatagram, t0);
  EXPECT_TRUE(base::IsZero(ptoDeadline(*idle, false))) << "nothing in flight";
  auto timed = make();
  timed->loss.lossTime = t0 + 3s;
  EXPECT_TRUE(base::IsZero(ptoDeadline(*timed, false))) << "a loss time governs";
}

TEST(SendPath, FresherAndMinTime) {
  const Time t0 = base::Now();
  struct Case {
    std::optional<Duration> a, b;
    bool want;
  } cases[] = {
      {2s, 1s, true}, {1s, 2s, false}, {1s, 1s, false},
      {std::nullopt, 1s, true}, {1s, std::nullopt, false}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto a = rigPath(0, kDatagram, t0), b = rigPath(1, kDatagram, t0);
    if (c.a) track(*a, t0 + *c.a);
    if (c.b) track(*b, t0 + *c.b);
    EXPECT_EQ(fresher(*a, *b), c.want) << (c.a ? c.a->count() : -1) << " vs " << (c.b ? c.b->count() : -1);
  }
  const Time x = t0 + 1s, y = t0 + 2s;
  EXPECT_EQ(minTime(Time{}, y), y);
  EXPECT_EQ(minTime(x, Time{}), x);
  EXPECT_EQ(minTime(y, x), x);
  EXPECT_EQ(minTime(x, y), x);
  EXPECT_TRUE(base::IsZero(minTime(Time{}, Time{})));
}

TEST(SendPath, GoodputFromBusyTime) {
  const Time t0 = base::Now();
  auto p = rigPath(0, kDatagram, t0);
  ccOf(*p).cwnd = 100'000;
  p->rtt.smoothed = 100ms;
  // Busy only while at least half the window is in flight.
  busy(*p, t0);
  p->loss.inFlight = 40'000;
  busy(*p, t0 + 500ms);
  EXPECT_EQ(p->goodput.busy, 0s);
  p->loss.inFlight = 50'000;
  busy(*p, t0 + 1s);
  EXPECT_EQ(p->goodput.busy, 500ms);
  busy(*p, t0 + 1600ms);
  EXPECT_EQ(p->goodput.busy, 1100ms);
  // 1.1 s busy reaches the 1 s window: 550 kB over it is 500 kB/s.
  onDelivered(*p, 550'000, t0 + 1600ms);
  EXPECT_DOUBLE_EQ(p->goodput.rate, 500'000);
  EXPECT_EQ(p->goodput.busy, 0s);
  EXPECT_EQ(p->goodput.stamp, t0 + 1600ms);
  // A recent estimate is averaged with the next one.
  p->goodput.busy = 1s;
  onDelivered(*p, 300'000, t0 + 2s);
  EXPECT_DOUBLE_EQ(p->goodput.rate, 400'000);
  // An old one is replaced.
  p->goodput.busy = 2s;
  onDelivered(*p, 200'000, t0 + 13s);
  EXPECT_DOUBLE_EQ(p->goodput.rate, 100'000);
}

TEST(SendPath, GoodputWallClockRaise) {
  const Time t0 = base::Now();
  auto p = rigPath(0, kDatagram, t0);
  p->rtt.smoothed = 100ms;
  onDelivered(*p, 1000, t0);  // opens the window; no estimate yet, so nothing to raise
  onDelivered(*p, 2'000'000, t0 + 1s);
  EXPECT_EQ(p->goodput.rate, 0) << "the wall clock only raises an existing estimate";
  p->goodput.rate = 500'000;
  p->goodput.stamp = t0;
  onDelivered(*p, 1'000'000, t0 + 1500ms);
  onDelivered(*p, 500'000, t0 + 2s);  // 1.5 MB over the second since t0 + 1 s
  EXPECT_DOUBLE_EQ(p->goodput.rate, 1'500'000);
  EXPECT_EQ(p->goodput.stamp, t0 + 2s);
  EXPECT_EQ(p->goodput.wallBytes, 0);
}

}  // namespace
}  // namespace halvik::session
