// The measured goodput of a path: bytes acknowledged per second of time in which the path was
// busy (at least half its window in flight), and per wall-clock second as a faster correction.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

// Counts the time since the last call as busy when half the window is in flight.
void busy(path& p, base::Time now);
// bytes of an ack-eliciting packet were acknowledged.
void onDelivered(path& p, int64_t bytes, base::Time now);

}  // namespace halvik::session
