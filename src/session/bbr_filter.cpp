#include "session/bbr_filter.h"

#include <algorithm>

namespace halvik::session {

double bwFilter::add(uint64_t round, double bw) {
  bwSample& slot = slots_[round % kRounds];
  if (slot.round == round) {
    slot.bw = std::max(slot.bw, bw);
  } else {
    slot = {round, bw};
  }
  double best = 0;
  for (const bwSample& s : slots_) {
    if (s.round + kRounds > round) best = std::max(best, s.bw);
  }
  return best;
}

}  // namespace halvik::session
