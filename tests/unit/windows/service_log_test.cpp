// The service's log file when it starts: a log over the limit is deleted, one of exactly the
// limit is kept and appended to. Wine keeps no owner on files, so there an existing data folder
// fails the owner check and is moved aside with its log untouched, the new log holds the new
// lines only, and the size rule itself is never reached.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "helper/service_log.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;

// Whether an existing folder made with the administrators as owner reads back so.
bool keepsOwners(const fs::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  if (GetNamedSecurityInfoW(dir.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool admins = owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  LocalFree(sd);
  return admins;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceLog, OldLogIsDeletedOverTheLimitOrMovedAsideWithItsFolder) {
  const fs::path root = fs::temp_directory_path() / ("halvik-log-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  struct Case {
    const char* name;
    uint64_t size;
    bool kept;
  };
  const Case cases[] = {
      {"one byte over", kMaxLogAtStart + 1, false},
      {"exactly the limit", kMaxLogAtStart, true},
      {"small", 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    // The folder as the service made it before, then the old log in it.
    ASSERT_FALSE(openLog(dir.string()));
    base::SetLogStderr();
    const bool owners = keepsOwners(dir);
    fs::resize_file(LogPath(dir.string()), 0);
    { std::ofstream(LogPath(dir.string()), std::ios::binary) << std::string(c.size, 'o'); }

    ASSERT_FALSE(openLog(dir.string()));
    base::Logf("fresh line");
    base::SetLogStderr();
    const std::string log = contents(LogPath(dir.string()));
    EXPECT_NE(log.find("fresh line"), std::string::npos);
    if (!owners) {
      // Wine: the old folder was moved aside whole, its log untouched.
      EXPECT_EQ(log.find('o'), std::string::npos);
      int aside = 0;
      for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind(std::string(c.name) + ".untrusted-", 0) == 0) {
          aside++;
          EXPECT_EQ(fs::file_size(e.path() / "helper.log"), c.size);
        }
      EXPECT_EQ(aside, 1);
      continue;
    }
    EXPECT_EQ(log.size() > c.size, c.kept) << log.size();
    EXPECT_EQ(log.rfind(std::string(std::min<uint64_t>(c.size, 16), 'o'), 0) == 0, c.kept);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace halvik::helper
