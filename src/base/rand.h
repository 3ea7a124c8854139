// Random numbers: the system's secure source for keys and nonces, and a fast per-thread
// pseudo-random source for timers and sampling (never for secrets).
#pragma once

#include <cstdint>
#include <span>

namespace halvik::base {

// Fills out from the secure source. There is no safe way on without it, so a failure aborts.
void SecureRandom(std::span<uint8_t> out);

// The fast source (xoshiro256**, seeded per thread from the secure source).
uint64_t FastRand64();
// Uniform in [0, 1).
double FastRandFloat();
// Uniform in [0, n); n must be positive.
uint64_t FastRandN(uint64_t n);
// Restarts the calling thread's fast source from seed, so that what follows on this thread
// draws the same numbers on every run (for tests that replay a course of events).
void SeedFastRand(uint64_t seed);

}  // namespace halvik::base
