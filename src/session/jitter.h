// Timer randomisation shared by every timer of the session protocol.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace halvik::session {

// d multiplied by a uniform random factor in [0.6, 1.4), truncated to whole nanoseconds.
base::Duration jitter(base::Duration d);

// The factor for 64 random bits: 0.6 + 0.8 * U with U their top 53 bits as a fraction.
double jitterFactor(uint64_t bits);

}  // namespace halvik::session
