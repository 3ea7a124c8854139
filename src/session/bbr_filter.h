// The bottleneck-bandwidth filter: the largest delivery-rate sample of the last ten rounds, one
// slot per round (indexed by round modulo ten).
#pragma once

#include <array>
#include <cstdint>

namespace halvik::session {

struct bwSample {
  uint64_t round = 0;  // the round in which the slot was written
  double bw = 0;       // bytes per second
};

class bwFilter {
 public:
  static constexpr uint64_t kRounds = 10;

  // Records a sample taken in round and returns the maximum over the slots still in the window.
  double add(uint64_t round, double bw);

 private:
  std::array<bwSample, kRounds> slots_{};
};

}  // namespace halvik::session
