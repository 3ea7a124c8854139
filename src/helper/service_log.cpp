#include "helper/service_log.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "platform/access.h"

namespace halvik::helper {

namespace fs = std::filesystem;

std::string LogPath(const std::string& dataDir) { return (fs::path(dataDir) / "helper.log").string(); }

base::Error openLog(const std::string& dataDir) {
  if (base::Error err = platform::makeDataDir(dataDir)) return err;
  const std::string path = LogPath(dataDir);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kMaxLogAtStart) fs::remove(path, ec);
  return base::SetLogFile(path);
}

}  // namespace halvik::helper
