/*
 * Works out, from one path's recorded state and a given time, the figures that sending decisions
 * compare. deliveryTime combines rate, drainedRTT and the bytes in flight, and falls back to
 * window while no rate is known. ready checks the queue, owed probes and windowRoom, then queueing
 * or pacing. The remaining functions give due times or compare the age of unacknowledged data, and
 * nothing here modifies a path.
 */
#include "session/send_path.h"

#include <algorithm>
#include <cmath>

#include "session/pacing.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

namespace {
constexpr Duration kGoodputRecent = 10s;
constexpr Duration kFastKeepAlive = 1s;
constexpr Duration kRecentData = 10s;
constexpr Duration kMaxPTO = 2s;
constexpr int kMaxBackoff = 6;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The longest round trip a packet sent now can see behind the path's own traffic: the minimum
// RTT plus the time to drain everything in flight at rate x. A smoothed RTT above it still
// carries a queue that has since been delivered, and a path that is not used gets no sample
// that would correct it.
Duration drainedRTT(const path& p, double x) {
  Duration b = p.cc->baseRTT();
  if (b <= 0s) return Duration::max();
  // deliveryTime replaces a zero x before it gets here. For example, 100000 bytes in flight at
  // 1000000 bytes per second add 0.1 s to the base RTT.
  return b + Duration(static_cast<int64_t>(static_cast<double>(p.loss.inFlight) / x * 1e9));
}
}  // namespace

Time minTime(Time a, Time b) {
  if (base::IsZero(a)) return b;
  if (base::IsZero(b)) return a;
  return b < a ? b : a;
}

int64_t window(const path& p) {
  if (!p.reliable) return p.cc->window();
  if (p.alone && p.rtt.hasSample) return kAloneStreamWindow;
  return std::max<int64_t>(2 * p.cc->window(), 2 * static_cast<int64_t>(p.maxPlain) + 2 * path::kOverhead);
}

bool windowRoom(const path& p) { return window(p) >= p.loss.inFlight + p.maxPlain + path::kOverhead; }

double rate(const path& p, Time now) {
  double r = p.cc->deliveryRate();
  // A goodput under 10 s old can only lower the controller's estimate, unless that estimate is
  // zero and the goodput stands in for it.
  if (p.goodput.rate > 0 && now - p.goodput.stamp < kGoodputRecent) return (r == 0 || r > p.goodput.rate) ? p.goodput.rate : r;
  return r;
}

Duration deliveryTime(const path& p, int64_t size, Time now) {
  double x = rate(p, now);
  if (x == 0) x = static_cast<double>(window(p)) / seconds(std::max(p.rtt.smoothed, Duration(1ms)));
  Duration base = std::min(p.rtt.smoothed, drainedRTT(p, x));
  if (p.reliable)
    if (auto o = p.loss.oldestUnacked()) base = std::max(base, now - *o);
  double ns = static_cast<double>(size + p.loss.inFlight) / x * 1e9;
  return base + Duration(static_cast<int64_t>(ns));
}

bool queueing(const path& p) {
  Duration b = p.cc->baseRTT();
  return b > 0s && p.rtt.latest > 2 * b + kQueueingSlack;
}

bool ready(const path& p, Time now) {
  size_t n = p.writer.queued();
  if (n > kReadyQueueLimit || (p.reliable && p.alone && n > 1)) return false;
  // Owed probes skip the window and pacing checks, but not the queue limit above.
  if (p.probes > 0) return true;
  if (p.loss.inFlight > 0 && !windowRoom(p)) return false;
  if (p.reliable) return !(p.loss.inFlight > 0 && queueing(p));
  return paceReady(p, now);
}

Time keepAliveAt(const path& p) {
  Time t = p.times.lastSend + p.times.keepAlive;
  if (!p.reliable && !base::IsZero(p.times.lastRecvData) && p.times.lastRecv - p.times.lastRecvData < kRecentData)
    return std::min(t, std::max(p.times.lastSend, p.times.lastRecv) + kFastKeepAlive);
  return t;
}

Time probeAt(const path& p) { return std::max(p.times.lastData, p.times.lastProbe) + p.times.probeGap; }

bool probeDue(const path& p, Time now) { return p.loss.ptoCount == 0 && now >= probeAt(p); }

Time progress(const path& p) { return std::max(p.loss.oldestUnacked().value_or(Time{}), p.times.lastAcked); }

Time ptoDeadline(const path& p, bool severalPaths) {
  if (p.loss.inFlight <= 0 || !base::IsZero(p.loss.lossTime)) return Time{};
  int k = std::min(p.loss.ptoCount, kMaxBackoff);
  Time base = p.times.lastEliciting;
  if (severalPaths) {
    k = std::min(k, 1);
    // Counting from the last sign of progress, not the last send, keeps a steady flow of new
    // packets from pushing the deadline back.
    if (auto o = p.loss.oldestUnacked()) base = std::max({*o, p.times.lastAcked, p.loss.lastPTO});
  }
  Duration d = p.rtt.pto();
  // The backoff stops at 2 s, or at d if that is longer. With d = 300 ms and ptoCount 3, a single
  // path waits 2 s instead of 2.4 s; with several paths k is 1 and the wait is 600 ms.
  return base + std::min(std::max(d, kMaxPTO), d * (int64_t{1} << k));
}

bool fresher(const path& a, const path& b) {
  auto oa = a.loss.oldestUnacked(), ob = b.loss.oldestUnacked();
  if (oa && ob) return *oa > *ob;
  return !oa && ob;
}

}  // namespace halvik::session
