// Sending data again that is stuck on a path: after a probe time-out on a datagram path, and
// after waiting too long for an acknowledgement on a stream path (hedging). The packets stay in
// flight; whichever copy is acknowledged first completes the data.
#include <algorithm>
#include <cassert>

#include "session/send_path.h"
#include "session/session.h"

namespace halvik::session {

using base::Time;

void Session::onPTO(path& p, Time now) {
  assert(holdsRank(lockRank::session));
  p.loss.ptoCount++;
  p.loss.ptos++;
  p.loss.lastPTO = now;
  p.probes = 2;
  const Time t = progress(p) + p.rtt.pto() / 4;
  const bool othersMoving = std::any_of(paths_.begin(), paths_.end(), [&](const auto& q) {
    return q.get() != &p && q->loss.ptoCount == 0 && (!q->loss.oldestUnacked() || progress(*q) > t);
  });
  for (auto& sp : p.loss.sent) {
    if (sp.done || !sp.ackEliciting) continue;
    requeueFrames(sp);
    if (!othersMoving) break;
  }
}

void Session::hedge(path& p, Time now) {
  assert(holdsRank(lockRank::session));
  auto age = hedgeAge(paths_, p);
  if (!age) return;
  for (auto& sp : p.loss.sent) {
    if (sp.done || sp.hedged) continue;
    if (now - sp.sent < *age) break;
    sp.hedged = true;
    requeueFrames(sp);
  }
}

}  // namespace halvik::session
