#include "session/goodput.h"

#include <algorithm>

#include "session/send_path.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

namespace {
constexpr Duration kWallWindow = 1s;
constexpr Duration kMinBusyWindow = 1s;
constexpr Duration kRecent = 10s;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void busy(path& p, Time now) {
  if (!base::IsZero(p.goodput.mark) && p.loss.inFlight >= window(p) / 2) p.goodput.busy += now - p.goodput.mark;
  p.goodput.mark = now;
}

void onDelivered(path& p, int64_t bytes, Time now) {
  if (base::IsZero(p.goodput.wall)) p.goodput.wall = now;
  p.goodput.wallBytes += bytes;
  if (Duration elapsed = now - p.goodput.wall; elapsed >= kWallWindow) {
    double g = static_cast<double>(p.goodput.wallBytes) / seconds(elapsed);
    if (p.goodput.rate > 0 && g > p.goodput.rate) {
      p.goodput.rate = g;
      p.goodput.stamp = now;
    }
    p.goodput.wall = now;
    p.goodput.wallBytes = 0;
  }
  p.goodput.bytes += bytes;
  if (p.goodput.busy >= std::max(2 * p.rtt.smoothed, kMinBusyWindow)) {
    double g = static_cast<double>(p.goodput.bytes) / seconds(p.goodput.busy);
    p.goodput.rate = (p.goodput.rate == 0 || now - p.goodput.stamp >= kRecent) ? g : (g + p.goodput.rate) / 2;
    p.goodput.bytes = 0;
    p.goodput.busy = 0s;
    p.goodput.stamp = now;
  }
}

}  // namespace halvik::session
