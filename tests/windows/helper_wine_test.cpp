// halvik-helper.exe under Wine: the command line that needs no service or network.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "helper/version.h"

namespace halvik::helper {
namespace {

struct run {
  int code = -1;
  std::string out;
};

class WineHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("HALVIK_WINDOWS_BIN");
    if (!bin || !*bin) GTEST_SKIP() << "HALVIK_WINDOWS_BIN (the folder of the Windows programs) is not set";
    exe_ = std::filesystem::path(bin) / "halvik-helper.exe";
    if (!std::filesystem::exists(exe_)) GTEST_SKIP() << exe_ << " is not built";
    const char* wine = std::getenv("HALVIK_WINE");
    wine_ = wine && *wine ? wine : "/usr/lib/wine/wine64";
    if (!std::filesystem::exists(wine_)) GTEST_SKIP() << "no Wine at " << wine_;
  }
  // Standard output and the exit code of the helper with args.
  run helper(const std::string& args) {
    const std::string cmd = "WINEDEBUG=-all '" + wine_ + "' '" + exe_.string() + "' " + args + " 2>/dev/null";
    run r;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
      int status = pclose(p);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
  }
  std::filesystem::path exe_;
  std::string wine_;
};

TEST_F(WineHelper, PrintsItsVersion) {
  auto r = helper("version");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(kVersion) + "\r\n");  // standard output in the C runtime's text mode
}

TEST_F(WineHelper, UnknownModeIsAUsageError) {
  EXPECT_EQ(helper("").code, 2);
  EXPECT_EQ(helper("nonsense").code, 2);
}

}  // namespace
}  // namespace halvik::helper
