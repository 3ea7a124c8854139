/*
 * Supplies fast pseudo-random numbers from a generator held per thread, so drawing takes no lock.
 * A thread's generator fills its state from SecureRandom on first use, and SeedFastRand replaces
 * that state for the calling thread alone. The float and bounded forms both draw through
 * FastRand64, so they advance the same sequence.
 */
#include "base/rand.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace halvik::base {

namespace {

class Xoshiro256 {
 public:
  Xoshiro256() {
    do {
      SecureRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s_), sizeof s_));
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);  // the all-zero state is a fixed point
  }
  void seed(uint64_t x) {
    for (auto& w : s_) {  // splitmix64: its four outputs differ, so the state is never all zero
      uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  // k must lie between 1 and 63, since a shift by 64 is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

Xoshiro256& threadSource() {
  thread_local Xoshiro256 source;
  return source;
}

}  // namespace

uint64_t FastRand64() { return threadSource().next(); }

void SeedFastRand(uint64_t seed) { threadSource().seed(seed); }

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53.
double FastRandFloat() { return static_cast<double>(FastRand64() >> 11) * 0x1.0p-53; }

uint64_t FastRandN(uint64_t n) {
  if (n == 0) {
    std::fputs("halvik: FastRandN with n == 0\n", stderr);
    std::abort();
  }
  // Lemire's multiply-and-reject: unbiased, usually one multiplication.
  uint64_t x = FastRand64();
  __uint128_t m = static_cast<__uint128_t>(x) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, for n = 6 it is 4, so products with a low half of 0 to 3 are drawn
    // again. It is below n, so the division is needed only when low < n.
    uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      x = FastRand64();
      m = static_cast<__uint128_t>(x) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace halvik::base
