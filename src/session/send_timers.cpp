/*
 * Computes when each of the send task's timers falls due and folds them into one wake-up time.
 * timerInputsOf gathers once what spans all paths, deadline answers for one timer from that and
 * the path's own state, and nextDeadline takes the earliest over every path. A zero time means not
 * armed, so minTime passes over it and fallenDue rejects it.
 */
#include "session/send_timers.h"

#include <algorithm>

#include "session/liveness.h"
#include "session/pacing.h"
#include "session/send_path.h"

namespace halvik::session {

using base::Time;

timerInputs timerInputsOf(pathList paths, Time idleAt, Time ackAt, sendWork work, Time now) {
  timerInputs in{.paths = paths, .idleAt = idleAt, .ackAt = ackAt, .work = work, .now = now};
  for (const auto& p : paths) {
    in.newestAck = std::max(in.newestAck, p->times.lastAcked);
    in.anyInFlight = in.anyInFlight || p->loss.inFlight > 0;
  }
  return in;
}

Time deadline(sendTimer t, const path& p, const timerInputs& in) {
  const bool several = in.paths.size() > 1;
  switch (t) {
    case sendTimer::idle:
      return in.idleAt;
    case sendTimer::ack:
      return in.ackAt;
    case sendTimer::silence:
      if (auto s = silentSince(p, in.newestAck)) return *s + deadTimeout(p);
      return Time{};
    case sendTimer::stall:
      return stallDeadline(p).value_or(Time{});
    case sendTimer::hedge:
      return p.reliable ? hedgeAt(in.paths, p) : Time{};
    case sendTimer::loss:
      return p.reliable ? Time{} : p.loss.lossTime;
    case sendTimer::pto:
      return p.reliable ? Time{} : ptoDeadline(p, several);
    case sendTimer::keepAlive:
      // A full queue defers it: the write task wakes the sender as the queue drains.
      return p.writer.room() ? keepAliveAt(p) : Time{};
    case sendTimer::probe:
      return several && in.anyInFlight && p.loss.ptoCount == 0 ? probeAt(p) : Time{};
    case sendTimer::pacing:
      // Armed only while pacing is what holds the path back; without work or window room, waking
      // at the release time would achieve nothing.
      if (p.reliable || !in.work.any() || !windowRoom(p) || paceReady(p, in.now)) return Time{};
      return releaseAt(p);
  }
  return Time{};
}

timerDeadlines deadlinesOf(const path& p, const timerInputs& in) {
  timerDeadlines d{};
  // The cast needs the enumerators to run from 0 to kSendTimers - 1 without gaps.
  for (size_t i = 0; i < kSendTimers; ++i) d[i] = deadline(static_cast<sendTimer>(i), p, in);
  return d;
}

bool fallenDue(sendTimer t, Time d, Time now) {
  if (base::IsZero(d)) return false;
  const bool pastOnly = t == sendTimer::idle || t == sendTimer::silence || t == sendTimer::stall;
  return pastOnly ? now > d : now >= d;
}

Time nextDeadline(const timerInputs& in) {
  Time t = minTime(in.idleAt, in.ackAt);
  for (const auto& p : in.paths)
    for (Time d : deadlinesOf(*p, in)) t = minTime(t, d);
  // An overdue deadline becomes now, so the caller is never handed a time in the past.
  return std::max(t, in.now);
}

}  // namespace halvik::session
