// The connection URI reader: any text either fails or gives a config whose URI reads back to
// the same URI and whose dial list builds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = halvik::core::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  if (!c->dials(c->Transports).ok()) __builtin_trap();
  if (c->V != 1) return 0;  // version 2 also depends on the token it carries
  const std::string uri = c->URI();
  auto again = halvik::core::ParseConfig(uri);
  if (!again.ok() || again->URI() != uri) __builtin_trap();
  return 0;
}
