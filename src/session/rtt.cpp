#include "session/rtt.h"

#include <algorithm>

namespace halvik::session {

using base::Duration;

void rttStats::update(Duration sample, Duration ackDelay) {
  latest = sample;
  if (!hasSample) {
    hasSample = true;
    min = smoothed = sample;
    rttvar = sample / 2;
    return;
  }
  min = std::min(min, sample);
  ackDelay = std::min(ackDelay, kMaxAckDelay);
  if (sample >= min + ackDelay) sample -= ackDelay;
  Duration diff = smoothed > sample ? smoothed - sample : sample - smoothed;
  rttvar = (3 * rttvar + diff) / 4;
  smoothed = (7 * smoothed + sample) / 8;
}

Duration rttStats::pto() const {
  return smoothed + std::max(4 * rttvar, Duration(1'000'000)) + kMaxAckDelay;
}

}  // namespace halvik::session
