#pragma once
// Static key pairs made from a repeated byte, so that a test can name distinct parties briefly.

#include <array>
#include <cstdint>

#include "crypto/keys.h"

namespace halvik::testing {

inline crypto::KeyPair fixedKeys(uint8_t fill) {
  std::array<uint8_t, 32> priv{};
  priv.fill(fill);
  return *crypto::KeyPairFromPrivate(priv);
}

}  // namespace halvik::testing
