#include "session/jitter.h"

#include <algorithm>
#include <cmath>

#include "base/rand.h"

namespace halvik::session {

double jitterFactor(uint64_t bits) {
  const double u = double(bits >> 11) * 0x1.0p-53;  // 53 bits, uniform in [0, 1)
  // For u just below 1 the sum rounds up to 1.4; keep the interval half-open.
  static const double below = std::nextafter(1.4, 0.0);
  return std::min(0.6 + 0.8 * u, below);
}

base::Duration jitter(base::Duration d) {
  return base::Duration(static_cast<int64_t>(double(d.count()) * jitterFactor(base::FastRand64())));
}

}  // namespace halvik::session
