// Decoding is strict, so every accepted text is the one canonical encoding of its bytes.
#include <cstdlib>
#include <string_view>

#include "base/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = halvik::base::DecodeBase64URL(text)) {
    if (halvik::base::EncodeBase64URL(*url) != text) std::abort();
  } else if (url.error().text().rfind("illegal base64 data at input byte ", 0) != 0) {
    std::abort();
  }
  if (auto std = halvik::base::DecodeBase64Std(text)) {
    if (halvik::base::EncodeBase64Std(*std) != text) std::abort();
  }
  return 0;
}
