// The data folder's and the socket file's security descriptors read back with
// GetNamedSecurityInfo, and the owner check that moves a folder made by someone else aside.
// Wine (without the staging patches) keeps no descriptor on a file: it accepts a new DACL and
// owner and stores neither, and reports the running user as every file's owner with a DACL made
// from the Unix mode bits. So under Wine the descriptors cannot be compared, and every existing
// data folder fails the owner check and is moved aside, as uninstall does there.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

// What GetNamedSecurityInfo gives back for path: the parts asked for as SDDL, and the
// descriptor's control bits.
struct readBack {
  std::string sddl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rc = ERROR_SUCCESS;
};

readBack securityOf(const fs::path& path, SECURITY_INFORMATION what) {
  readBack out;
  PSECURITY_DESCRIPTOR sd = nullptr;
  out.rc = GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, what, nullptr, nullptr,
                                 nullptr, nullptr, &sd);
  if (out.rc != ERROR_SUCCESS) return out;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &out.control, &revision);
  wchar_t* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr)) {
    out.sddl = narrow(text);
    LocalFree(text);
  } else {
    out.rc = GetLastError();
  }
  LocalFree(sd);
  return out;
}

// Whether the file system keeps the descriptors given to its files: a probe file is given one
// that no default looks like, then read back.
bool keepsDescriptors(const fs::path& probe) {
  { std::ofstream(probe) << "x"; }
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring want = L"D:P(A;;FA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(want.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wpath = probe.wstring();
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS && securityOf(probe, DACL_SECURITY_INFORMATION).sddl == narrow(want);
}

// The owner of a folder the test makes itself: the running user.
std::string ownOwner(const fs::path& dir) {
  fs::create_directory(dir);
  return securityOf(dir, OWNER_SECURITY_INFORMATION).sddl;
}

// The folders beside dir that it was moved aside to.
std::vector<fs::path> movedAside(const fs::path& dir) {
  std::vector<fs::path> out;
  const std::string stem = dir.filename().string() + ".untrusted-";
  for (const auto& e : fs::directory_iterator(dir.parent_path()))
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path());
  return out;
}

// A folder of its own under the temporary folder, removed with everything in it at the end.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("halvik-access-" + std::to_string(GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    ASSERT_TRUE(fs::create_directories(root_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(AccessTest, DataFolderGetsItsProtectedDescriptorAndTheAdministratorsAsOwner) {
  if (!keepsDescriptors(root_ / "probe"))
    GTEST_SKIP() << "this file system keeps no security descriptors (Wine)";
  const fs::path dir = root_ / "ProgramData" / "Halvik";  // the parents are made too
  ASSERT_FALSE(makeDataDir(dir.string()));
  readBack dacl = securityOf(dir, DACL_SECURITY_INFORMATION);
  ASSERT_EQ(dacl.rc, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(dacl.sddl, kDataFolderSDDL);
  EXPECT_NE(dacl.control & SE_DACL_PROTECTED, 0) << "the folder still inherits from its parent";
  EXPECT_EQ(securityOf(dir, OWNER_SECURITY_INFORMATION).sddl, "O:BA");

  // The folder the service made passes the owner check: made again, it keeps what it holds.
  { std::ofstream(dir / "state.json") << "{}"; }
  ASSERT_FALSE(makeDataDir(dir.string()));
  EXPECT_TRUE(fs::exists(dir / "state.json")) << "the service's own folder was moved aside";
  EXPECT_TRUE(movedAside(dir).empty());
}

TEST_F(AccessTest, WithoutStoredOwnersEveryExistingDataFolderIsMovedAside) {
  if (keepsDescriptors(root_ / "probe")) GTEST_SKIP() << "this file system keeps the owner";
  const std::string running = ownOwner(root_ / "own");
  ASSERT_NE(running.rfind("O:", 0), std::string::npos) << running;
  const fs::path dir = root_ / "Halvik";
  ASSERT_FALSE(makeDataDir(dir.string()));
  // The administrators were given as owner; what is read back is the running user.
  EXPECT_EQ(securityOf(dir, OWNER_SECURITY_INFORMATION).sddl, running);
  { std::ofstream(dir / "state.json") << "{}"; }
  ASSERT_FALSE(makeDataDir(dir.string()));
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  auto aside = movedAside(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside[0] / "state.json"));
}

TEST_F(AccessTest, FolderOwnedBySomeoneElseIsMovedAsideAndMadeAfresh) {
  const fs::path dir = root_ / "Halvik";
  ASSERT_TRUE(fs::create_directory(dir));  // owned by the user running the test
  { std::ofstream(dir / "planted.json") << "{}"; }
  readBack before = securityOf(dir, OWNER_SECURITY_INFORMATION);
  ASSERT_EQ(before.rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(before.sddl, "O:BA");
  ASSERT_NE(before.sddl, "O:SY");

  ASSERT_FALSE(makeDataDir(dir.string()));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "planted.json"));
  auto aside = movedAside(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside[0] / "planted.json"));
  // Where owners are not kept the fresh folder fails the check too: moved aside again, most
  // likely within the same second, it gets a name of its own.
  if (!keepsDescriptors(root_ / "probe")) {
    ASSERT_FALSE(makeDataDir(dir.string()));
    EXPECT_EQ(movedAside(dir).size(), 2u);
  }
}

TEST_F(AccessTest, SecureGivesEachRuleItsDescriptor) {
  EXPECT_TRUE(secure((root_ / "missing").string(), AccessRule::SocketFile));
  if (!keepsDescriptors(root_ / "probe"))
    GTEST_SKIP() << "this file system keeps no security descriptors (Wine)";
  struct target {
    const char* name;
    bool folder;
    AccessRule rule;
    std::string_view want;
  };
  const target targets[] = {
      {"socket file", false, AccessRule::SocketFile, kSocketFileSDDL},
      {"data folder", true, AccessRule::DataFolder, kDataFolderSDDL},
  };
  for (const target& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path path = root_ / t.name;
    if (t.folder)
      fs::create_directory(path);
    else
      std::ofstream(path) << "x";
    EXPECT_FALSE(secure(path.string(), t.rule));
    readBack got = securityOf(path, DACL_SECURITY_INFORMATION);
    EXPECT_EQ(got.rc, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(got.sddl, t.want);
    EXPECT_NE(got.control & SE_DACL_PROTECTED, 0);
  }
}

}  // namespace
}  // namespace halvik::platform
