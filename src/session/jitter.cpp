#include "session/jitter.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace halvik::session {
namespace {

// A per-thread xoshiro256** generator seeded from the system's random source: fast, lock-free,
// and good enough for spreading timers.
class fastRandom {
 public:
  fastRandom() {
    std::random_device rd;
    for (auto& w : s_) w = (uint64_t(rd()) << 32) | rd();
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace

double jitterFactor(uint64_t bits) {
  const double u = double(bits >> 11) * 0x1.0p-53;  // 53 bits, uniform in [0, 1)
  // For u just below 1 the sum rounds up to 1.4; keep the interval half-open.
  static const double below = std::nextafter(1.4, 0.0);
  return std::min(0.6 + 0.8 * u, below);
}

uint64_t fastRandomBits() {
  thread_local fastRandom r;
  return r.next();
}

base::Duration jitter(base::Duration d) {
  return base::Duration(static_cast<int64_t>(double(d.count()) * jitterFactor(fastRandomBits())));
}

}  // namespace halvik::session
