#include "support/shared_dir.h"

#include <filesystem>

#include "support/read_file.h"

namespace halvik::testing {

std::string sourceDir() { return HALVIK_SOURCE_DIR; }

std::string sharedDir() {
  std::filesystem::path p = std::filesystem::path(HALVIK_SOURCE_DIR).parent_path() / "shared";
  std::error_code ec;
  return std::filesystem::is_directory(p, ec) ? p.string() : std::string();
}

std::string readShared(const std::string& relative) {
  return readFile(std::filesystem::path(sharedDir()) / relative);
}

std::string programPath(const std::string& name) {
  return (std::filesystem::path(HALVIK_BINARY_DIR) / "bin" / name).string();
}

}  // namespace halvik::testing
