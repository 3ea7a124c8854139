// The access rules as Windows security descriptors.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/result.h"
#include "platform/access.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

// Replaces the DACL of path with the one of the SDDL descriptor, protected from inheritance,
// and, when owner is given, the owner in the same call; group and SACL are left alone.
base::Error setDACL(const std::string& path, std::string_view descriptor, PSID owner = nullptr) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          widen(std::string(descriptor)).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return winError(GetLastError());
  struct FreeOnExit {
    PSECURITY_DESCRIPTOR p;
    ~FreeOnExit() { LocalFree(p); }
  } release{sd};

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return winError(GetLastError());
  if (!present || dacl == nullptr) return winError(ERROR_OBJECT_NOT_FOUND);

  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  std::wstring wpath = widen(path);
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl,
                                   nullptr);
  if (rc != ERROR_SUCCESS) return winError(rc);
  return {};
}

// A well-known SID in a buffer of its own.
struct WellKnownSid {
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(buf);
    ok = CreateWellKnownSid(type, nullptr, buf, &size) != FALSE;
  }
  PSID get() { return ok ? static_cast<PSID>(buf) : nullptr; }
  alignas(8) BYTE buf[SECURITY_MAX_SID_SIZE];
  bool ok = false;
};

// Whether an existing folder can only have been made by the service: a real folder (no
// junction or link) owned by the local system account or the built-in administrators.
base::Result<bool> trustedFolder(const std::wstring& wdir) {
  DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winError(GetLastError(), "stat " + narrow(wdir));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                   &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return winError(rc, "read owner of " + narrow(wdir));
  bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                      IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  return trusted;
}

// Renames an untrusted folder out of the way, so that nothing in it is ever read.
base::Error moveAside(const std::wstring& wdir) {
  const std::wstring stem = wdir + L".untrusted-" + std::to_wstring(std::time(nullptr));
  std::wstring aside = stem;
  for (int i = 1; GetFileAttributesW(aside.c_str()) != INVALID_FILE_ATTRIBUTES; i++)
    aside = stem + L"-" + std::to_wstring(i);
  if (!MoveFileExW(wdir.c_str(), aside.c_str(), 0))
    return winError(GetLastError(), "move aside " + narrow(wdir));
  base::Logf("data folder {} is not trusted: moved to {}", narrow(wdir), narrow(aside));
  return {};
}

}  // namespace

base::Error secure(const std::string& path, AccessRule rule) {
  switch (rule) {
    case AccessRule::DataFolder: return setDACL(path, kDataFolderSDDL);
    case AccessRule::SocketFile: return setDACL(path, kSocketFileSDDL);
  }
  return base::New("unknown access rule");
}

base::Error makeDataDir(const std::string& dir) {
  const std::wstring wdir = widen(dir);
  if (GetFileAttributesW(wdir.c_str()) != INVALID_FILE_ATTRIBUTES) {
    auto trusted = trustedFolder(wdir);
    if (!trusted.ok()) return trusted.error();
    if (!*trusted) {
      if (base::Error err = moveAside(wdir)) return err;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(wdir), ec);
  if (ec) return base::New("mkdir " + dir + ": " + ec.message());
  WellKnownSid admins(WinBuiltinAdministratorsSid);
  if (!admins.ok) return winError(GetLastError(), "administrators SID");
  return setDACL(dir, kDataFolderSDDL, admins.get());
}

}  // namespace halvik::platform
