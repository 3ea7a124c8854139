// OpenAccess on arbitrary text, with a fixed table and operator key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "token/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::token;
  static const AccessKeyTable table{{1, Key32{}}};
  static const Key32 operatorKey{};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ak = OpenAccess(text, operatorKey, NowSeconds(), table);
  (void)ak;
  return 0;
}
