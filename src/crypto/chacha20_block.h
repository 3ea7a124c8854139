// The ChaCha20 block function (RFC 8439, section 2.3), for the few keystream bytes of header
// protection, where a cipher context's set-up would cost more than the block itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/keys.h"

namespace halvik::crypto {

// The 64 keystream bytes of block counter under key and the 96-bit nonce, in the fastest form
// that the build's architecture and this processor have.
std::array<uint8_t, 64> chacha20Block(const Key& key, uint32_t counter,
                                      std::span<const uint8_t, 12> nonce);

// The same in portable C++, on every architecture.
std::array<uint8_t, 64> chacha20BlockPortable(const Key& key, uint32_t counter,
                                              std::span<const uint8_t, 12> nonce);

using chacha20BlockFn = std::array<uint8_t, 64> (*)(const Key&, uint32_t,
                                                    std::span<const uint8_t, 12>);

// One implementation of the block, named for tests and benchmarks.
struct chacha20BlockForm {
  const char* name;
  chacha20BlockFn fn;
};

// Every form built for this architecture that this processor can run, the portable one first.
std::span<const chacha20BlockForm> chacha20BlockForms();

}  // namespace halvik::crypto
