// How often a keeper tries to join, and how long one join handshake may take.
#pragma once

#include "base/time.h"

namespace halvik::session {

// The base of the next retry after this many consecutive failures (jittered by the caller):
// 1 s up to the 6th failure, then doubling from 2 s up to at most 20 s.
base::Duration joinRetryInterval(int failures);

// The handshake limit of a join: 4 x the last lost path's smoothed RTT + 1 s, between 2 s and
// 5 s; 5 s without an RTT sample; never above handshakeTimeout.
base::Duration joinHandshakeLimit(base::Duration lastRTT, base::Duration handshakeTimeout);

}  // namespace halvik::session
