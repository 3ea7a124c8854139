// The round-trip estimator of one path (RFC 9002 smoothing, nanosecond integers).
#pragma once

#include "base/time.h"

namespace halvik::session {

struct rttStats {
  base::Duration latest{0};
  base::Duration smoothed{kInitialRTT};
  base::Duration rttvar{kInitialRTT / 2};
  base::Duration min{0};
  bool hasSample = false;

  static constexpr base::Duration kInitialRTT{333'000'000};
  static constexpr base::Duration kMaxAckDelay{25'000'000};

  // Back to the initial values: smoothed 333 ms, variation 166.5 ms, no sample.
  void init() { *this = rttStats{}; }
  void update(base::Duration sample, base::Duration ackDelay);
  // smoothed + max(4 * rttvar, 1 ms) + 25 ms.
  base::Duration pto() const;
};

}  // namespace halvik::session
