// The field walker and everything that reads bodies behind a signature check: the walk with
// uintOf on every value, decode, OpenCert and verify.
#include <cstddef>
#include <cstdint>

#include "token/decode.h"
#include "token/fields.h"
#include "token/primitives.h"
#include "token/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::token;
  static const Key32 operatorKey{};
  ByteView in(data, size);
  size_t total = 0;
  (void)fields(in, [&](uint8_t, ByteView v) -> halvik::base::Error {
    total += v.size();
    if (total > size) __builtin_trap();  // values must lie inside the body
    (void)uintOf(v);
    return {};
  });
  (void)decode(in);
  (void)OpenCert(in, operatorKey, NowSeconds());
  static const uint8_t sig[kSignatureSize] = {};
  (void)verify(in, in, ByteView(sig, sizeof sig), operatorKey, NowSeconds());
  return 0;
}
