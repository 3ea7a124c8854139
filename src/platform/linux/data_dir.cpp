/*
 * Takes the data folder from HALVIK_DATA_DIR; unset or empty means /var/lib/halvik.
 */
#include "platform/data_dir.h"

#include <cstdlib>

namespace halvik::platform {

std::string DataDir() {
  const char* dir = std::getenv("HALVIK_DATA_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/halvik";
}

}  // namespace halvik::platform
