// Timer randomisation shared by every timer of the session protocol.
#pragma once

#include "base/time.h"

namespace halvik::session {

// d multiplied by a uniform random factor in [0.6, 1.4), truncated to whole nanoseconds.
base::Duration jitter(base::Duration d);

}  // namespace halvik::session
