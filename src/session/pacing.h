// Pacing of a datagram path: each tracked packet moves the release time on by size / rate,
// allowing a burst of nine gaps after an idle period. At high rates the path is released a
// quantum at a time: it waits until the pacing rate's worth of a millisecond is due (up to the
// burst allowance plus one packet), so that those packets leave together in one send and wake
// the sender once, while the average rate stays the pacing rate.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

inline constexpr int kPacingBurstGaps = 9;
inline constexpr base::Duration kPacingQuantumTime = std::chrono::milliseconds(1);

// A tracked packet of size bytes leaves now; stream transports are not paced.
void pace(path& p, int64_t size, base::Time now);
// Full-size packets released together: the pacing rate over kPacingQuantumTime, at least 1 and
// at most kPacingBurstGaps + 1.
int pacingQuantum(const path& p);
// When the paced path may start its next quantum: the release time of the quantum's last packet.
base::Time releaseAt(const path& p);
// Whether pacing lets a packet leave at now: its release time has come, and either its whole
// quantum is due or the round (all of whose packets share one now) has already begun sending
// it.
bool paceReady(const path& p, base::Time now);

}  // namespace halvik::session
