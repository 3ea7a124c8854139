// Open on arbitrary token bytes, with a fixed client key and operator key.
#include <cstddef>
#include <cstdint>

#include "token/open.h"
#include "token/primitives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::token;
  static const Key32 clientPriv = [] {
    Key32 k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
  }();
  static const Key32 operatorKey = *ed25519Public(clientPriv);
  auto t = Open(ByteView(data, size), clientPriv, operatorKey, NowSeconds());
  (void)t;
  return 0;
}
