#include "platform/data_dir.h"

#include <filesystem>

namespace halvik::platform {

std::string windowsDataDir(std::string_view programData) {
  std::string dir(programData.empty() ? std::string_view("C:\\ProgramData") : programData);
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  // Drop trailing separators, but keep the one of a drive root ("C:\").
  while (dir.size() > 1 && isSep(dir.back()) && dir[dir.size() - 2] != ':') dir.pop_back();
  if (!isSep(dir.back())) dir += '\\';
  return dir + "Halvik";
}

std::string SocketPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "helper.sock").string();
}

}  // namespace halvik::platform
