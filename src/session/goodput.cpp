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
  if (!base::IsZero(p.gpMark) && p.loss.inFlight >= window(p) / 2) p.gpBusy += now - p.gpMark;
  p.gpMark = now;
}

void onDelivered(path& p, int64_t bytes, Time now) {
  if (base::IsZero(p.gpWall)) p.gpWall = now;
  p.gpWallBytes += bytes;
  if (Duration elapsed = now - p.gpWall; elapsed >= kWallWindow) {
    double g = static_cast<double>(p.gpWallBytes) / seconds(elapsed);
    if (p.goodput > 0 && g > p.goodput) {
      p.goodput = g;
      p.gpStamp = now;
    }
    p.gpWall = now;
    p.gpWallBytes = 0;
  }
  p.gpBytes += bytes;
  if (p.gpBusy >= std::max(2 * p.rtt.smoothed, kMinBusyWindow)) {
    double g = static_cast<double>(p.gpBytes) / seconds(p.gpBusy);
    p.goodput = (p.goodput == 0 || now - p.gpStamp >= kRecent) ? g : (g + p.goodput) / 2;
    p.gpBytes = 0;
    p.gpBusy = 0s;
    p.gpStamp = now;
  }
}

}  // namespace halvik::session
