// The liveness measures the send task applies to every path: when it went silent, how long
// silence may last, and when a lone stream path counts as stalled.
#pragma once

#include <optional>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

// Since when the path has owed the peer an answer; none while nothing is in flight. newest is
// the latest acknowledgement time over all paths.
std::optional<base::Time> silentSince(const path& p, base::Time newest);
// max(6 s reliable / 2 s datagram, 3 * (smoothed + max(4 * rttvar, 1 ms)) + 75 ms), at most 15 s.
base::Duration deadTimeout(const path& p);
// For a reliable path that is alone: the earlier of queueSince and the oldest outstanding send,
// each plus max(8 * the path's minimum RTT, 10 s).
std::optional<base::Time> stallDeadline(const path& p);

}  // namespace halvik::session
