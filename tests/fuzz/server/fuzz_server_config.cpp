// The server's configuration file and the log upload's header line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/log_ingest.h"
#include "server/server_config.h"

// Gives the same text to both readers: the configuration result is dropped, while an accepted
// upload id must be 16 characters long with no slash or dot.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)halvik::server::ParseServerConfig(text);
  auto id = halvik::server::parseUploadHeader(text);
  if (id && id->size() != 16) __builtin_trap();
  if (id)
    for (char c : *id)
      if (c == '/' || c == '.') __builtin_trap();
  return 0;
}
