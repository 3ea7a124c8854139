// What the scheduler reads off one path at a given moment: its window, expected delivery time,
// readiness, and the times at which its keep-alive, data copy and probe time-out fall due.
// Pure functions of the path's state and now; the caller holds the session lock.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

inline constexpr size_t kReadyQueueLimit = 54;
inline constexpr int64_t kAloneStreamWindow = 4 << 20;
inline constexpr base::Duration kQueueingSlack = std::chrono::milliseconds(100);

// The earlier of two times; an unset time loses to a set one (a on equal times).
base::Time minTime(base::Time a, base::Time b);
// Congestion window; a stream transport's only keeps its queue short.
int64_t window(const path& p);
// Whether the window holds one more full-size packet.
bool windowRoom(const path& p);
// Expected throughput: the controller's estimate, held down by a recent measured goodput.
double rate(const path& p, base::Time now);
// How long a packet of size bytes queued now would take to be delivered.
base::Duration deliveryTime(const path& p, int64_t size, base::Time now);
// A stream path is queueing: its latest RTT exceeds twice the base RTT plus the slack.
bool queueing(const path& p);
// The window has room, pacing lets a packet leave (see paceReady) and the queue is short (or
// probes are owed).
bool ready(const path& p, base::Time now);
base::Time keepAliveAt(const path& p);
base::Time probeAt(const path& p);
bool probeDue(const path& p, base::Time now);
// The later of the oldest unacknowledged send and the last acknowledgement.
base::Time progress(const path& p);
// When the probe time-out fires; unset with nothing in flight or while a loss time governs.
base::Time ptoDeadline(const path& p, bool severalPaths);
// a's oldest unacknowledged packet is younger than b's (or only b has one).
bool fresher(const path& a, const path& b);

}  // namespace halvik::session
