// The access rules as Linux permission bits.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/access.h"

namespace halvik::platform {

namespace {

namespace fs = std::filesystem;

base::Error chmodPath(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Errno(errno, "chmod " + path);
  return {};
}

// What the inherited Windows rule does for the folder's contents: owner-only.
base::Error restrictContents(const std::string& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) return base::Errno(errno, "lstat " + p);
    if (S_ISSOCK(st.st_mode)) continue;  // sockets carry their own rule
    if ((st.st_mode & 077) != 0) {
      if (base::Error err = chmodPath(p, st.st_mode & 07700)) return err;
    }
  }
  if (ec) return base::Errno(ec.value(), "read " + dir);
  return {};
}

}  // namespace

base::Error secure(const std::string& path, AccessRule rule) {
  switch (rule) {
    case AccessRule::DataFolder:
      if (base::Error err = chmodPath(path, 0711)) return err;
      return restrictContents(path);
    case AccessRule::SocketFile:
      return chmodPath(path, 0666);
  }
  return base::New("unknown access rule");
}

base::Error makeDataDir(const std::string& dir) {
  // Every missing parent is created 0700, as the folder itself is before its rule applies.
  std::string prefix;
  for (const fs::path& part : fs::path(dir)) {
    prefix = (fs::path(prefix) / part).string();
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Errno(ENOTDIR, "mkdir " + prefix);
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int e = errno;  // EEXIST: created meanwhile by someone else
    if (!(e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      return base::Errno(e, "mkdir " + prefix);
  }
  ::umask(077);
  return secure(dir, AccessRule::DataFolder);
}

}  // namespace halvik::platform
