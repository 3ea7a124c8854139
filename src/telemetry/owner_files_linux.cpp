#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "telemetry/owner_files.h"

namespace halvik::telemetry {

namespace fs = std::filesystem;

base::Error MakeOwnerOnlyDir(const std::string& dir) {
  fs::path p;
  for (const auto& part : fs::path(dir)) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno(errno, "mkdir " + p.string());
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return base::Errno(ENOTDIR, "mkdir " + dir);
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errno(errno, "chmod " + dir);
  return {};
}

int CreateAppendFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    [[maybe_unused]] auto w = ::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

long AppendRecord(int fd, std::span<const uint8_t> head, std::span<const uint8_t> body) {
  std::array<iovec, 2> parts{iovec{const_cast<uint8_t*>(head.data()), head.size()},
                             iovec{const_cast<uint8_t*>(body.data()), body.size()}};
  return ::writev(fd, parts.data(), static_cast<int>(parts.size()));
}

void CloseFile(int fd) { ::close(fd); }

}  // namespace halvik::telemetry
