// When ACKs fall due and which ranges they carry.
#include "session/recv_tracker.h"

#include <gtest/gtest.h>

#include <ostream>

namespace halvik::wire {
// GoogleTest finds this through argument-dependent lookup, so it has to live in the namespace of
// AckRange.
inline void PrintTo(const AckRange& r, std::ostream* os) { *os << '{' << r.Lo << ' ' << r.Hi << '}'; }
}  // namespace halvik::wire

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using R = wire::AckRange;

TEST(RecvTracker, AckDeadlines) {
  const base::Time t0 = base::Now();
  struct Arrival {
    uint64_t pn;
    bool eliciting;
    bool buildAckBefore;  // an ACK frame was built just before this arrival
    base::Duration wantDelay;  // the deadline relative to this arrival; -1 s: nothing owed
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"first packet allows 25 ms", {{1, true, false, 25ms}}},
      {"second in a row is due at once", {{1, true, false, 25ms}, {2, true, false, 0ms}}},
      {"after an ACK the successor allows 25 ms", {{1, true, false, 25ms}, {2, true, true, 25ms}}},
      {"after an ACK a gap is due at once", {{1, true, false, 25ms}, {3, true, true, 0ms}}},
      {"late packet is due at once", {{5, true, false, 25ms}, {4, true, true, 0ms}}},
      {"not eliciting owes nothing", {{1, false, false, -1s}, {2, false, false, -1s}}},
      {"not eliciting keeps an owed deadline", {{1, true, false, 25ms}, {2, false, false, 25ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      recvTracker rx;
      base::Time t = t0;
      base::Time owedSince{};
      for (const auto& a : c.arrivals) {
        t += 1ms;
        // Building the frame settles what was owed, so the next eliciting arrival starts a new
        // deadline.
        if (a.buildAckBefore) rx.ackFrame(t);
        // This must be read before onPacket, which can itself make an ACK pending.
        bool wasPending = rx.pending();
        rx.onPacket(a.pn, a.eliciting, t);
        if (a.wantDelay < 0s) {
          EXPECT_FALSE(rx.pending()) << c.name;
          continue;
        }
        ASSERT_TRUE(rx.pending()) << c.name;
        if (!wasPending) owedSince = t;
        // A non-zero delay counts from the first arrival still owed an ACK. In the last case
        // packet 1 arrives at t0 + 1 ms and packet 2 at t0 + 2 ms, and the deadline stays at t0 +
        // 26 ms.
        base::Time want = a.wantDelay == 0ms ? t : owedSince + a.wantDelay;
        EXPECT_EQ(rx.deadline(), want) << c.name << " pn " << a.pn;
      }
    }();
  }
}

TEST(RecvTracker, RangesAndLateArrivals) {
  const base::Time t0 = base::Now();
  recvTracker rx;
  for (uint64_t pn = 1; pn <= 10; ++pn)
    if (pn != 5) rx.onPacket(pn, true, t0);
  auto f = rx.ackFrame(t0 + 3ms);
  EXPECT_EQ(f.Type, wire::Type::Ack);
  EXPECT_EQ(f.Ranges, (std::vector<R>{{6, 10}, {1, 4}}));
  EXPECT_EQ(f.AckDelay, 3000u);  // since the highest number arrived
  // The late packet closes the gap between {6, 10} and {1, 4}. The next frame carries the merged
  // range, including numbers already reported in the frame before.
  rx.onPacket(5, true, t0 + 4ms);
  EXPECT_EQ(rx.ackFrame(t0 + 4ms).Ranges, (std::vector<R>{{1, 10}}));
}

TEST(RecvTracker, AtMost32RangesPreferringLateOnes) {
  const base::Time t0 = base::Now();
  recvTracker rx;
  for (uint64_t i = 0; i < 40; ++i) rx.onPacket(100 + 2 * i, true, t0);  // 40 ranges
  // This frame is built so that the two packets below arrive after an ACK has gone out.
  rx.ackFrame(t0);
  rx.onPacket(1, true, t0);   // late, below everything
  rx.onPacket(11, true, t0);  // late, another low range
  // There are now 42 ranges for 32 places. The two late ones take the last places although they
  // are the lowest, and the other thirty go to the highest, 178 down to 120, leaving out 118 down
  // to 100.
  auto ranges = rx.ackFrame(t0).Ranges;
  ASSERT_EQ(ranges.size(), 32u);
  EXPECT_EQ(ranges.front(), (R{178, 178}));  // the highest range always goes
  EXPECT_EQ(ranges[30], (R{11, 11}));
  EXPECT_EQ(ranges[31], (R{1, 1}));
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i].Hi + 1, ranges[i - 1].Lo);
}

TEST(RecvTracker, DuplicatesIncludeWhatAFullSetForgot) {
  const base::Time t0 = base::Now();
  recvTracker rx;
  EXPECT_FALSE(rx.isDuplicate(0));
  // The numbers run from 10 to 522 in steps of two, one range more than the set keeps, so {10, 10}
  // is dropped and 12 becomes the lowest.
  for (uint64_t i = 0; i < 257; ++i) rx.onPacket(10 + 2 * i, false, t0);
  EXPECT_TRUE(rx.isDuplicate(10 + 2 * 5));
  // 21 lies above the lowest number kept, so the gap is known to be real and the packet counts as
  // new.
  EXPECT_FALSE(rx.isDuplicate(10 + 2 * 5 + 1));
  EXPECT_TRUE(rx.isDuplicate(10));  // dropped with the lowest range: treated as seen
  // 3 never arrived, but below the lowest number kept the tracker cannot tell new from forgotten
  // and answers that it was seen.
  EXPECT_TRUE(rx.isDuplicate(3));
  EXPECT_FALSE(rx.isDuplicate(10000));
}

}  // namespace
}  // namespace halvik::session
