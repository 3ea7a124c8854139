#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/rand.h"

namespace halvik::base {

void SecureRandom(std::span<uint8_t> out) {
  // The kernel's source directly: no generator state per thread to set up or leave behind.
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("halvik: secure random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(static_cast<size_t>(n));
  }
}

}  // namespace halvik::base
