#include "session/pacing.h"

namespace halvik::session {

void pace(path& p, int64_t size, base::Time now) {
  if (p.reliable) return;
  double r = p.cc->pacingRate();
  if (r <= 0) return;
  base::Duration gap(static_cast<int64_t>(static_cast<double>(size) / r * 1e9));
  if (p.times.nextSend < now - kPacingBurstGaps * gap) p.times.nextSend = now - kPacingBurstGaps * gap;
  p.times.nextSend += gap;
}

}  // namespace halvik::session
