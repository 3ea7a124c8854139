// Paths with a controller whose window, rates and base RTT the test sets, for the send-side
// tests that drive the scheduler with synthetic times.
#pragma once

#include <memory>

#include "mem_conn.h"
#include "session/path.h"

namespace halvik::session::testing {

class fixedCC : public congestionControl {
 public:
  base::Duration base{0};
  double delivery = 0;
  double pacing = 0;
  int64_t cwnd = 100'000;
  int appLimited = 0;
  int lostCalls = 0;
  int ackedCalls = 0;

  base::Duration baseRTT() const override { return base; }
  double deliveryRate() const override { return delivery; }
  void onAcked(std::span<const sentPacket* const>, int64_t, const rttStats&, base::Time) override {
    ++ackedCalls;
  }
  void onAppLimited(int64_t) override { ++appLimited; }
  void onLost(std::span<const sentPacket* const>, base::Time) override { ++lostCalls; }
  void onSent(sentPacket&, int64_t, base::Time) override {}
  double pacingRate() const override { return pacing; }
  int64_t window() const override { return cwnd; }
};

// A path (maxPlain 1326) over one end of an in-memory pipe, with a fixedCC and all times t0.
inline std::shared_ptr<path> rigPath(int id, transport::Kind kind, base::Time t0) {
  auto p = newPath(id, memConn::pipe(kind).first, "rig", t0);
  p->cc = std::make_unique<fixedCC>();
  return p;
}

inline fixedCC& ccOf(const path& p) { return static_cast<fixedCC&>(*p.cc); }

// Records a tracked packet of size bytes sent at t on p.
inline void track(path& p, base::Time t, int64_t size = 1000) {
  sentPacket sp;
  sp.path = &p;
  sp.seq = p.seq++;
  sp.sent = t;
  sp.size = size;
  sp.ackEliciting = true;
  p.sent.push_back(sp);
  p.inFlight += size;
}

constexpr auto kDatagram = transport::Kind::Datagram;
constexpr auto kStream = transport::Kind::Stream;

}  // namespace halvik::session::testing
