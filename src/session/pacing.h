// Pacing of a datagram path: each tracked packet moves the release time on by size / rate,
// allowing a burst of nine gaps after an idle period.
#pragma once

#include <cstdint>

#include "base/time.h"
#include "session/path.h"

namespace halvik::session {

inline constexpr int kPacingBurstGaps = 9;

// A tracked packet of size bytes leaves now; stream transports are not paced.
void pace(path& p, int64_t size, base::Time now);

}  // namespace halvik::session
