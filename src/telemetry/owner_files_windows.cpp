// Windows: the C runtime's descriptors in binary mode, not inherited. Who may open the files is
// set by the data folder's access rules, which the files and folders inside it inherit.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "telemetry/owner_files.h"

namespace halvik::telemetry {

namespace fs = std::filesystem;

base::Error MakeOwnerOnlyDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::u8path(dir), ec);
  if (ec) return base::Errno(ec.value(), "mkdir " + dir);
  if (!fs::is_directory(fs::u8path(dir), ec)) return base::Errno(ENOTDIR, "mkdir " + dir);
  return {};
}

int CreateAppendFile(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  if (fd >= 0) {
    [[maybe_unused]] auto w = ::_write(fd, text.data(), unsigned(text.size()));
    ::_close(fd);
  }
}

long AppendRecord(int fd, std::span<const uint8_t> head, std::span<const uint8_t> body) {
  // One buffer, so that the record is one append as with writev.
  std::vector<uint8_t> all(head.begin(), head.end());
  all.insert(all.end(), body.begin(), body.end());
  return ::_write(fd, all.data(), unsigned(all.size()));
}

void CloseFile(int fd) { ::_close(fd); }

}  // namespace halvik::telemetry
