// Counts heap allocations of the benchmark program: operator new, and OpenSSL's own allocator
// once installAllocCounter() ran (before any other OpenSSL call).
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace halvik::bench {

inline std::atomic<long> allocations{0};

inline void* countedMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
inline void* countedRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
inline void countedFree(void* p, const char*, int) { std::free(p); }

inline void installAllocCounter() {
  CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree);
}

}  // namespace halvik::bench

// GCC cannot see that the replaced operator new pairs with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  halvik::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
