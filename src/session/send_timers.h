// The send task's timers in one table. The task sleeps until the earliest deadline over the
// session and its paths; each round the maintenance step fires the path timers that have fallen
// due (silence and stall remove the path, hedge, loss and PTO recover data), while the scheduler
// serves the rest by building a packet (keep-alive, probe, pacing, ACK).
// Pure functions of the paths' state and now; the caller holds the session lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/time.h"
#include "session/path.h"
#include "session/send_choice.h"

namespace halvik::session {

enum class sendTimer : uint8_t {
  // Session-wide.
  idle,  // nothing received for IdleTimeout while there are paths: the session closes
  ack,   // the owed acknowledgement falls due; it waits for a path whose queue has room
  // Per path, fired by the maintenance step in this order.
  silence,  // data in flight and nothing heard for deadTimeout: the path is removed
  stall,    // a lone stream path queueing or unacknowledged for too long: the path is removed
  hedge,    // a stream path's oldest data passes the hedge age and is queued again
  loss,     // a datagram packet passes the time threshold and is declared lost
  pto,      // probe time-out of a datagram path: probes owed, stuck data queued again
  // Per path, served by the scheduler when it picks the path.
  keepAlive,  // a quiet path owes the peer a packet (only while its queue has room)
  probe,      // with data in flight elsewhere, an idle healthy path may carry a copy of it
  pacing,     // a paced datagram path with work and window room may send again
};
inline constexpr size_t kSendTimers = 10;

// One deadline per timer; an unset (zero) time is not armed.
using timerDeadlines = std::array<base::Time, kSendTimers>;

// What the deadlines read beyond the path itself; taken once per round.
struct timerInputs {
  pathList paths;
  base::Time idleAt;     // the last receipt plus IdleTimeout
  base::Time ackAt;      // the owed ACK's deadline; unset when none is owed or no path has room
  base::Time newestAck;  // the latest acknowledgement over all paths
  bool anyInFlight = false;
  sendWork work;
  base::Time now;
};

timerInputs timerInputsOf(pathList paths, base::Time idleAt, base::Time ackAt, sendWork work,
                          base::Time now);
// The deadline of one timer on p (the session-wide ones do not depend on p).
base::Time deadline(sendTimer t, const path& p, const timerInputs& in);
timerDeadlines deadlinesOf(const path& p, const timerInputs& in);
// Whether a timer with deadline d has fallen due at now: at its deadline, except idle, silence
// and stall, which fall due only once it has passed.
bool fallenDue(sendTimer t, base::Time d, base::Time now);
// The earliest deadline of the session-wide timers and of every path, never before now.
base::Time nextDeadline(const timerInputs& in);

}  // namespace halvik::session
