// Loss recovery on the send side: acknowledgement matching, packet and time thresholds, the
// probe time-out schedule and what a time-out or hedging hands back, with synthetic times.
#include <gtest/gtest.h>

#include <mutex>

#include "send_rig.h"
#include "session/send_path.h"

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
using T = wire::Type;

wire::Frame ack(std::vector<wire::AckRange> ranges) { return wire::Frame{.Type = T::Ack, .Ranges = std::move(ranges)}; }

// n keep-alive PINGs on p, one a millisecond from t0; packet numbers count from the first.
void pings(sendRig& r, path& p, int n) {
  // Packet i leaves at t0 + i ms, so the tests can read a packet's age straight from its number.
  for (int i = 0; i < n; ++i) r.s->buildPacket(p, r.t0 + i * 1ms, true);
}

// Done packets can remain in the list behind an older one still in flight, as seq 7 does behind 5
// and 6 in the next test, so they have to be filtered out here.
std::vector<uint64_t> undoneSeqs(const path& p) {
  std::vector<uint64_t> out;
  for (const auto& sp : p.loss.sent)
    if (!sp.done) out.push_back(sp.seq);
  return out;
}

// The same acknowledgement is read differently by kind of path. On a stream path, which delivers
// in order, seq 7 settles 0 to 6 as arrived. On a datagram path, packets three or more behind are
// lost, 7 - 3 = 4, so 0 to 4 go and 5 and 6 wait.
TEST(Recovery, AckOfSeqSevenOnEachKindOfPath) {
  struct Case {
    const char* name;
    transport::Kind kind;
    std::vector<uint64_t> left;  // still in flight
    uint64_t lost;
  } cases[] = {
      {"stream path: everything before it arrived", kStream, {}, 0},
      {"datagram path: three behind are lost, the rest wait", kDatagram, {5, 6}, 5},
  };
  for (const auto& c : cases) {
    sendRig r;
    auto p = r.add(c.kind);
    std::lock_guard lk(r.s->lock());
    pings(r, *p, 8);
    // The time threshold is 9/8 of the sample, 37.125 ms here, while seq 5 and 6 are 35 and 34 ms
    // old.
    const Time now = r.t0 + 40ms;  // a 33 ms sample: seq 5 and 6 are within the time threshold
    r.s->onAck(now, ack({{.Lo = 7, .Hi = 7}}));
    EXPECT_EQ(undoneSeqs(*p), c.left) << c.name;
    EXPECT_EQ(r.s->statsLocked().PacketsLost, c.lost) << c.name;
    EXPECT_EQ(p->times.lastAcked, now) << c.name;
    EXPECT_TRUE(p->loss.anyAcked) << c.name;
    EXPECT_EQ(p->loss.largestAckedSeq, 7u) << c.name;
    EXPECT_EQ(p->rtt.latest, 33ms) << c.name << ": sampled from the packet with seq 7";
    int64_t want = 0;
    for (const auto& sp : p->loss.sent)
      if (!sp.done) want += sp.size;
    EXPECT_EQ(p->loss.inFlight, want) << c.name;
    if (!p->loss.sent.empty()) EXPECT_FALSE(p->loss.sent.front().done) << c.name << ": the done prefix is trimmed";
  }
}

TEST(Recovery, PacketAndTimeThresholds) {
  sendRig r;
  auto p = r.add(kDatagram);
  std::lock_guard lk(r.s->lock());
  pings(r, *p, 11);  // seq 0..10 sent at t0 + seq ms
  // The first sample is 50 ms, so the time threshold is 56.25 ms.
  r.s->onAck(r.t0 + 60ms, ack({{.Lo = 10, .Hi = 10}}));
  // By number, 10 - 3 = 7, so 0 to 7 are lost. Seq 8 and 9 are 52 and 51 ms old, under the time
  // threshold, and stay.
  EXPECT_EQ(undoneSeqs(*p), (std::vector<uint64_t>{8, 9}));
  EXPECT_EQ(r.s->statsLocked().PacketsLost, 8u);
  // The eight losses reach the congestion controller as a single call, not one for each packet.
  EXPECT_EQ(ccOf(*p).lostCalls, 1);
  const Duration lossDelay = 56250us;
  EXPECT_EQ(p->loss.lossTime, r.t0 + 8ms + lossDelay) << "the earlier expiry";

  // The threshold is inclusive: one nanosecond before the expiry nothing changes, and at the exact
  // instant seq 8 is lost and the timer moves on to seq 9.
  r.s->detectLost(*p, r.t0 + 8ms + lossDelay - 1ns);
  EXPECT_EQ(undoneSeqs(*p), (std::vector<uint64_t>{8, 9}));
  r.s->detectLost(*p, r.t0 + 8ms + lossDelay);
  EXPECT_EQ(undoneSeqs(*p), (std::vector<uint64_t>{9}));
  EXPECT_EQ(p->loss.lossTime, r.t0 + 9ms + lossDelay);
  EXPECT_EQ(r.s->statsLocked().PacketsLost, 9u);
}

TEST(Recovery, AcksOfUnknownOrSettledPacketsChangeNothing) {
  sendRig r;
  auto p = r.add(kDatagram);
  std::lock_guard lk(r.s->lock());
  pings(r, *p, 3);
  r.s->onAck(r.t0 + 10ms, ack({{.Lo = 1, .Hi = 1}}));
  const int64_t inFlight = p->loss.inFlight;
  const int acked = ccOf(*p).ackedCalls;
  // The first frame repeats a number already settled, the second names numbers never sent, as only
  // 0 to 2 exist. Neither may refresh lastAcked, or a path could look alive without progress.
  for (auto f : {ack({{.Lo = 1, .Hi = 1}}), ack({{.Lo = 50, .Hi = 90}})}) {
    r.s->onAck(r.t0 + 20ms, f);
    EXPECT_EQ(p->loss.inFlight, inFlight);
    EXPECT_EQ(ccOf(*p).ackedCalls, acked);
    EXPECT_EQ(p->times.lastAcked, r.t0 + 10ms);
  }
}

TEST(Recovery, LonePathProbeTimeoutSchedule) {
  sendRig r;
  auto p = r.add(kDatagram);
  {
    std::lock_guard lk(r.s->lock());
    p->rtt.smoothed = 100ms;
    p->rtt.rttvar = 10ms;
    // The six time-outs add up to 6.475 s, so this stays ahead of the clock for the whole run.
    p->times.lastRecv = r.t0 + 30s;  // the peer is heard; its acknowledgements do not arrive
    pings(r, *p, 1);
  }
  // The lock taken above is released before prepare is called, and the loop likewise takes it only
  // after its last call.
  auto r0 = r.s->prepare(r.t0);
  EXPECT_FALSE(r0.sent);
  Time t = r.t0;
  Time wake = r0.wake;
  // The first gap equals 100 ms smoothed plus four times the 10 ms variation plus 25 ms. Each
  // time-out doubles it, and the fifth, which would be 2640 ms, is held at 2 s.
  const Duration gaps[] = {165ms, 330ms, 660ms, 1320ms, 2s, 2s};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(wake, t + gaps[i]) << "time-out " << i + 1;
    t = wake;
    size_t queued = p->writer.out.Size();
    auto fired = r.s->prepare(t);
    EXPECT_TRUE(fired.sent);
    EXPECT_EQ(p->writer.out.Size(), queued + 2) << "two probes";
    // A second call at the same instant has nothing left to send and yields the next wake time,
    // which counts from the probes just sent.
    auto quiet = r.s->prepare(t);
    EXPECT_FALSE(quiet.sent);
    wake = quiet.wake;
    std::lock_guard lk(r.s->lock());
    EXPECT_EQ(p->loss.ptoCount, i + 1);
    EXPECT_EQ(p->probes, 0);
    EXPECT_EQ(p->times.lastEliciting, t);
  }
}

// Three packets of stream data on a; a probe time-out there; what b then carries again.
uint64_t resentAfterTimeout(bool otherStuck, uint64_t* firstPacket, uint64_t* all) {
  // If the stream cannot be opened the function returns 0 and leaves both outputs untouched, so
  // callers must set them beforehand.
  sendRig r;
  auto a = r.add(kDatagram);
  auto b = r.add(kDatagram);
  if (!r.stream(3000)) return 0;
  std::lock_guard lk(r.s->lock());
  while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) r.s->buildPacket(*a, r.t0, true);
  *firstPacket = *all = 0;
  for (const auto& sp : a->loss.sent)
    for (const auto& c : sp.chunks) {
      *all += c.len;
      if (&sp == &a->loss.sent.front()) *firstPacket += c.len;
    }
  // This gives b a packet outstanding since t0 that nobody acknowledges, so at the time-out b
  // counts as stuck too.
  if (otherStuck) track(*b, r.t0);
  r.s->onPTO(*a, r.t0 + 1s);
  uint64_t resent = 0;
  while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) {
    r.s->buildPacket(*b, r.t0 + 1s, true);
    // Only the packet just built is added up, which leaves the one placed by track out of the sum.
    for (const auto& c : b->loss.sent.back().chunks) resent += c.len;
  }
  for (const auto& sp : a->loss.sent) EXPECT_FALSE(sp.done) << "the timed-out packets stay in flight";
  EXPECT_EQ(a->probes, 2);
  EXPECT_EQ(a->loss.lastPTO, r.t0 + 1s);
  return resent;
}

TEST(Recovery, TimeoutMovesDataToAPathMakingProgress) {
  uint64_t first = 0, all = 0;
  // EXPECT_EQ takes its arguments by reference, so the comparison reads the value of all that the
  // call has just written.
  EXPECT_EQ(resentAfterTimeout(false, &first, &all), all) << "a healthy idle path takes all of it";
  // The data must span more than one packet, or resending everything and resending only the oldest
  // would look the same.
  EXPECT_GT(all, first);
  EXPECT_EQ(resentAfterTimeout(true, &first, &all), first) << "a stuck other path: only the oldest packet";
  EXPECT_GT(first, 0u);
}

TEST(Recovery, HedgingOnAStreamPath) {
  sendRig r;
  auto s = r.add(kStream);
  auto d = r.add(kDatagram);
  ASSERT_TRUE(r.stream(2000));
  std::lock_guard lk(r.s->lock());
  d->rtt.smoothed = 50ms;
  while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) r.s->buildPacket(*s, r.t0, true);
  r.s->hedge(*s, r.t0 + 499ms);
  EXPECT_TRUE(r.s->activeLocked().empty()) << "younger than 500 ms";
  r.s->hedge(*s, r.t0 + 500ms);
  EXPECT_FALSE(r.s->activeLocked().empty());
  // Hedging queues copies of the data but leaves the originals in flight, so their own
  // acknowledgements can still settle them.
  for (const auto& sp : s->loss.sent) {
    EXPECT_TRUE(sp.hedged);
    EXPECT_FALSE(sp.done);
  }
  while (!r.s->activeLocked().empty() || !r.s->controlLocked().empty()) r.s->buildPacket(*d, r.t0 + 500ms, true);
  // The packets are far older than 500 ms by now, so only the hedged mark keeps them from being
  // queued again.
  r.s->hedge(*s, r.t0 + 5s);
  EXPECT_TRUE(r.s->activeLocked().empty()) << "hedged once only";
  EXPECT_TRUE(r.s->controlLocked().empty());
}

TEST(Recovery, RequeuedWindowUpdatesNeverGoBackwards) {
  struct Case {
    const char* name;
    std::optional<uint64_t> queued;
    uint64_t want;
  } cases[] = {
      {"no newer update", std::nullopt, 5000},
      {"an older update queued", 4000, 5000},
      {"a newer update queued", 9000, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside the lambda ends only the current case, so the remaining ones still run.
    [&] {
      sendRig r;
      auto st = r.stream(0);
      ASSERT_TRUE(st);
      std::lock_guard lk(r.s->lock());
      // Starting from an empty queue makes the count of one at the end refer to requeued frames
      // alone.
      r.s->controlLocked().clear();
      // The larger offset has to win: 4000 gives way to the requeued 5000, but 9000 stays, since
      // an older update must not take back window already granted.
      if (c.queued) r.s->windowUpdLocked()[st->ID()] = *c.queued;
      sentPacket sp;
      sp.control.push_back(wire::Frame{.Type = T::Window, .StreamID = st->ID(), .Offset = 5000});
      sp.control.push_back(wire::Frame{.Type = T::Window, .StreamID = 999, .Offset = 5000});
      sp.control.push_back(wire::Frame{.Type = T::Open, .StreamID = 998, .Dest = "gone"});
      sp.control.push_back(wire::Frame{.Type = T::Reset, .StreamID = 997, .Code = 2});
      r.s->requeueFrames(sp);
      EXPECT_EQ(r.s->windowUpdLocked()[st->ID()], c.want) << c.name;
      // Looking the stream up with square brackets would insert it, so count is used.
      EXPECT_EQ(r.s->windowUpdLocked().count(999), 0u) << c.name << ": unknown stream";
      ASSERT_EQ(r.s->controlLocked().size(), 1u) << c.name << ": the OPEN of a gone stream is dropped";
      EXPECT_EQ(r.s->controlLocked().front().Type, T::Reset) << c.name;
    }();
  }
}

}  // namespace
}  // namespace halvik::session
