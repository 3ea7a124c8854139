#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/rand.h"

namespace halvik::base {

void SecureRandom(std::span<uint8_t> out) {
  // The system's preferred generator: no algorithm handle to open or keep.
  while (!out.empty()) {
    const ULONG n = ULONG(std::min<size_t>(out.size(), 1u << 30));
    if (BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::fputs("halvik: secure random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

}  // namespace halvik::base
