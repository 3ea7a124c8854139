#include "session/liveness.h"

#include <algorithm>

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

std::optional<Time> silentSince(const path& p, Time newest) {
  if (p.loss.inFlight <= 0) return std::nullopt;
  auto oldest = p.loss.oldestUnacked();
  if (!oldest) return std::nullopt;
  Time base = (p.times.lastAcked > p.times.lastRecv || newest > p.times.lastAcked) ? p.times.lastAcked : p.times.lastRecv;
  return std::max(base, *oldest);
}

Duration deadTimeout(const path& p) {
  Duration floor = p.reliable ? 6s : 2s;
  Duration rto = 3 * (p.rtt.smoothed + std::max(4 * p.rtt.rttvar, Duration(1ms))) + 75ms;
  return std::min(std::max(floor, rto), Duration(15s));
}

std::optional<Time> stallDeadline(const path& p) {
  if (!p.reliable || !p.alone) return std::nullopt;
  Duration a = std::max(8 * p.rtt.min, Duration(10s));
  std::optional<Time> out;
  if (!base::IsZero(p.times.queueSince)) out = p.times.queueSince + a;
  if (auto oldest = p.loss.oldestUnacked()) out = out ? std::min(*out, *oldest + a) : *oldest + a;
  return out;
}

}  // namespace halvik::session
