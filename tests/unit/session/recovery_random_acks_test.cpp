// Arbitrary acknowledgements from the peer, with losses and time-outs in between, never break the
// bookkeeping of what is in flight.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "send_rig.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using base::Time;
using testing::kDatagram;
using testing::kStream;
using testing::sendRig;

// Up to five ranges, highest first, neither overlapping nor touching, within [0, top].
wire::Frame randomAck(std::mt19937& rng, uint64_t top) {
  wire::Frame f{.Type = wire::Type::Ack};
  uint64_t hi = std::uniform_int_distribution<uint64_t>(0, top)(rng);
  int n = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < n; ++i) {
    // Capping the length at hi keeps Lo from wrapping below zero.
    uint64_t len = std::uniform_int_distribution<uint64_t>(0, std::min<uint64_t>(hi, 6))(rng);
    f.Ranges.push_back({.Lo = hi - len, .Hi = hi});
    // The next range must end at least two below this Lo, so with Lo at 0 or 1 there is no room
    // and the unsigned subtraction would wrap.
    if (hi - len < 2) break;
    // For example, {17, 20} allows a next Hi from 15 down to 7, so 16 is always left out and the
    // ranges never touch.
    hi = hi - len - 2 - std::uniform_int_distribution<uint64_t>(0, std::min<uint64_t>(hi - len - 2, 8))(rng);
  }
  f.AckDelay = std::uniform_int_distribution<uint64_t>(0, 50'000)(rng);
  return f;
}

// The bytes in flight must equal the sizes of the packets not yet done, and a done packet may not
// stay at the front. A failed ASSERT leaves only this helper, so the test's loop carries on.
void checkBooks(const path& p, const char* what, int step) {
  int64_t undone = 0;
  for (const auto& sp : p.loss.sent)
    if (!sp.done) undone += sp.size;
  ASSERT_EQ(p.loss.inFlight, undone) << what << " step " << step;
  if (!p.loss.sent.empty()) ASSERT_FALSE(p.loss.sent.front().done) << what << " step " << step;
}

TEST(RecoveryRandomAcks, InFlightMatchesWhatIsOutstanding) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    sendRig r;
    auto d = r.add(kDatagram);
    auto s = r.add(kStream);
    std::mt19937 rng(seed);
    std::lock_guard lk(r.s->lock());
    Time now = r.t0;
    uint64_t sent = 0;
    uint64_t lastLargest[2] = {0, 0};
    for (int step = 0; step < 400; ++step) {
      now += std::chrono::microseconds(std::uniform_int_distribution<int>(100, 20'000)(rng));
      switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
        case 0:
        case 1:
          r.s->buildPacket(rng() % 2 ? *d : *s, now, true);
          ++sent;
          break;
        case 2:
          // A packet declared lost can be left at the front of the list, so the loop below removes
          // the done prefix that checkBooks rejects.
          r.s->detectLost(*d, now);
          while (!d->loss.sent.empty() && d->loss.sent.front().done) d->loss.sent.pop_front();
          break;
        case 3:
          if (d->loss.inFlight > 0) r.s->onPTO(*d, now);
          break;
        default:
          // Reaching past the count of packets built lets the ranges name numbers that were never
          // sent.
          if (sent > 0) r.s->onAck(now, randomAck(rng, sent + 5));
          break;
      }
      checkBooks(*d, "datagram", step);
      checkBooks(*s, "stream", step);
      const path* ps[2] = {d.get(), s.get()};
      for (int i = 0; i < 2; ++i) {
        // The largest acknowledged number means nothing until a first acknowledgement has arrived.
        if (!ps[i]->loss.anyAcked) continue;
        ASSERT_GE(ps[i]->loss.largestAckedSeq, lastLargest[i]) << "seed " << seed << " step " << step;
        lastLargest[i] = ps[i]->loss.largestAckedSeq;
      }
      // This would fail if packets were counted as lost more than once often enough to pass the
      // number built.
      ASSERT_LE(r.s->statsLocked().PacketsLost, sent);
    }
    // Without these two checks a run that never acknowledged or lost anything would pass as well.
    EXPECT_TRUE(d->loss.anyAcked && s->loss.anyAcked) << "seed " << seed << ": the run acknowledged packets on both paths";
    EXPECT_GT(r.s->statsLocked().PacketsLost, 0u) << "seed " << seed << ": and declared some lost";
  }
}

}  // namespace
}  // namespace halvik::session
