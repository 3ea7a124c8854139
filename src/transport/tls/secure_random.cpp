#include "transport/tls/secure_random.h"

#include <openssl/rand.h>

#include "transport/tls/alert.h"

namespace halvik::tls {

base::Error RandomFill(std::span<uint8_t> out) {
  if (out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  return Fail(Alert::InternalError, "secure random source failed");
}

base::Result<uint32_t> RandomBelow(uint32_t n) {
  // Accept only values below the largest multiple of n, so every residue is equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    if (auto err = RandomFill({reinterpret_cast<uint8_t*>(&v), sizeof v})) return err;
    if (v < limit) return v % n;
  }
}

}  // namespace halvik::tls
