// A new, empty folder for one test (POSIX only).
#pragma once

#include <stdlib.h>

#include <string>

namespace halvik::testing {

// The folder /tmp/halvik-<name>-XXXXXX, made with a unique ending; "" when it could not be made.
// The test removes it.
inline std::string makeTempDir(const std::string& name) {
  std::string path = "/tmp/halvik-" + name + "-XXXXXX";
  return ::mkdtemp(path.data()) ? path : std::string();
}

}  // namespace halvik::testing
