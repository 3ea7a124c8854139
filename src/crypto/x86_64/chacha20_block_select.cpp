// The x86-64 block: SSSE3 where the processor has it, SSE2 otherwise.
#include "crypto/chacha20_block.h"
#include "crypto/x86_64/chacha20_block_x86.h"

namespace halvik::crypto {
namespace {

bool hasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the constructors that would otherwise do it
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

}  // namespace

std::array<uint8_t, 64> chacha20Block(const Key& key, uint32_t counter,
                                      std::span<const uint8_t, 12> nonce) {
  return hasSsse3() ? chacha20BlockSsse3(key, counter, nonce) : chacha20BlockSse2(key, counter, nonce);
}

std::span<const chacha20BlockForm> chacha20BlockForms() {
  static const chacha20BlockForm all[] = {
      {"portable", &chacha20BlockPortable},
      {"sse2", &chacha20BlockSse2},
      {"ssse3", &chacha20BlockSsse3},
  };
  return std::span(all).first(hasSsse3() ? 3 : 2);
}

}  // namespace halvik::crypto
