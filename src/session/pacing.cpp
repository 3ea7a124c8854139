#include "session/pacing.h"

#include <algorithm>
#include <cmath>

namespace halvik::session {

namespace {
double fullPacket(const path& p) { return static_cast<double>(p.maxPlain + path::kOverhead); }
}  // namespace

void pace(path& p, int64_t size, base::Time now) {
  if (p.reliable) return;
  double r = p.cc->pacingRate();
  if (r <= 0) return;
  base::Duration gap(static_cast<int64_t>(static_cast<double>(size) / r * 1e9));
  if (p.times.nextSend < now - kPacingBurstGaps * gap) p.times.nextSend = now - kPacingBurstGaps * gap;
  p.times.nextSend += gap;
  p.times.pacedAt = now;
}

bool paceReady(const path& p, base::Time now) {
  if (now < p.times.nextSend) return false;
  return p.times.pacedAt == now || now >= releaseAt(p);
}

int pacingQuantum(const path& p) {
  const double r = p.cc->pacingRate();
  if (p.reliable || r <= 0 || p.maxPlain <= 0) return 1;
  const double perQuantum = r * std::chrono::duration<double>(kPacingQuantumTime).count() / fullPacket(p);
  return static_cast<int>(std::clamp(std::floor(perQuantum), 1.0, double{kPacingBurstGaps + 1}));
}

base::Time releaseAt(const path& p) {
  const int q = pacingQuantum(p);
  if (q <= 1) return p.times.nextSend;
  const double gap = fullPacket(p) / p.cc->pacingRate() * 1e9;
  return p.times.nextSend + base::Duration(static_cast<int64_t>(gap * (q - 1)));
}

}  // namespace halvik::session
