// The access rules as Windows security descriptors.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <system_error>

#include "platform/access.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

// Replaces the DACL of path with the one of the SDDL descriptor, protected from inheritance;
// owner, group and SACL are left alone.
base::Error setDACL(const std::string& path, std::string_view descriptor) {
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

  std::wstring wpath = widen(path);
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return winError(rc);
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
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(dir)), ec);
  if (ec) return base::New("mkdir " + dir + ": " + ec.message());
  return secure(dir, AccessRule::DataFolder);
}

}  // namespace halvik::platform
