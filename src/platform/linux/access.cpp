// The access rules as Linux permission bits.
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/log.h"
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

// Whether an existing data folder can only have been made by this service's own user (root
// for the service): a real folder, not a link, owned by that user and not writable by group
// or others. Anything else may hold files planted by someone else.
bool trustedFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Renames an untrusted folder out of the way, so that nothing in it is ever read.
base::Error moveAside(const std::string& dir, const struct stat& st) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string stem = dir + ".untrusted-" + std::to_string(secs);
  std::string aside = stem;
  struct stat taken {};
  for (int i = 1; ::lstat(aside.c_str(), &taken) == 0; i++) aside = stem + "-" + std::to_string(i);
  if (::rename(dir.c_str(), aside.c_str()) != 0) return base::Errno(errno, "move aside " + dir);
  base::Logf("data folder {} (owner {}, mode {:o}) is not trusted: moved to {}", dir, st.st_uid,
             st.st_mode & 07777, aside);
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
  struct stat existing {};
  if (::lstat(dir.c_str(), &existing) == 0 && !trustedFolder(existing) &&
      (S_ISDIR(existing.st_mode) || S_ISLNK(existing.st_mode))) {
    if (base::Error err = moveAside(dir, existing)) return err;
  }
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
