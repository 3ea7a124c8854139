#include "session/join_timing.h"

#include <algorithm>

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;

namespace {
constexpr int kFastFailures = 6;
constexpr Duration kMaxRetry = 20s;
}  // namespace

Duration joinRetryInterval(int failures) {
  if (failures <= kFastFailures) return 1s;
  Duration b = 1s;
  for (int i = kFastFailures; i < failures && b < kMaxRetry; ++i) b *= 2;
  return std::min(b, kMaxRetry);
}

Duration joinHandshakeLimit(Duration lastRTT, Duration handshakeTimeout) {
  Duration limit = 5s;
  if (lastRTT > 0s) limit = std::clamp(4 * lastRTT + 1s, Duration(2s), Duration(5s));
  return std::min(limit, handshakeTimeout);
}

}  // namespace halvik::session
