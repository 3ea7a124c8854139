#include "platform/data_dir.h"

#include <cstdlib>

namespace halvik::platform {

std::string DataDir() {
  const char* programData = std::getenv("ProgramData");
  return windowsDataDir(programData != nullptr ? programData : "");
}

}  // namespace halvik::platform
