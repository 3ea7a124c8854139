// Drives a bbr controller one round trip at a time with exact numbers: each round sends a burst
// with nothing in flight, declares some of it lost and acknowledges the rest one RTT later, so
// every call starts exactly one round and delivers a known rate.
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "session/bbr.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace halvik::session::bbrtest {

using namespace std::chrono_literals;

struct Round {
  int sent = 50;
  int lost = 0;
  base::Duration rtt = 50ms;
  bool appLimited = false;        // the sender reports itself application-limited first
  int64_t inFlightAfter = 0;      // bytes the acknowledgement reports as still in flight
  base::Duration gap = 1ms;       // idle time before the next round
};

class RoundDriver {
 public:
  static constexpr int64_t kPacket = 1000;

  explicit RoundDriver(int64_t mss = 1200) : cc(mss, rtt) {}
  RoundDriver(const RoundDriver&) = delete;  // cc refers to this driver's rtt
  RoundDriver& operator=(const RoundDriver&) = delete;

  void run(const Round& r) {
    if (r.appLimited) cc.onAppLimited(0);
    std::deque<sentPacket> pkts(static_cast<size_t>(r.sent));
    int64_t inFlight = 0;
    for (sentPacket& p : pkts) {
      p.sent = now;
      p.size = kPacket;
      p.ackEliciting = true;
      cc.onSent(p, inFlight, now);
      inFlight += p.size;
    }
    now += r.rtt;
    std::vector<const sentPacket*> lost, acked;
    for (int i = 0; i < r.sent; i++) (i < r.lost ? lost : acked).push_back(&pkts[i]);
    if (!lost.empty()) cc.onLost(lost, now);
    rtt.update(r.rtt, base::Duration{0});
    cc.onAcked(acked, r.inFlightAfter, rtt, now);
    now += r.gap;
  }

  void run(const Round& r, int times) {
    for (int i = 0; i < times; i++) run(r);
  }

  // Rounds at 1e6 bytes/s without growth after the first: the fourth ends startup, the fifth
  // (nothing in flight) ends drain, and bandwidth probing begins in phase 2.
  void toProbing() { run(Round{}, 5); }

  rttStats rtt;
  bbr cc;
  base::Time now = base::Time{} + 1s;
};

}  // namespace halvik::session::bbrtest
