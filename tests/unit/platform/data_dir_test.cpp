#include "platform/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvik::platform {
namespace {

TEST(WindowsDataDir, JoinsProgramDataWithHalvik) {
  struct Case {
    const char* programData;
    const char* want;
  };
  const Case cases[] = {
      {"", "C:\\ProgramData\\Halvik"},
      {"C:\\ProgramData", "C:\\ProgramData\\Halvik"},
      {"D:\\Data\\", "D:\\Data\\Halvik"},
      {"D:\\Data\\\\", "D:\\Data\\Halvik"},
      {"E:\\", "E:\\Halvik"},
      {"\\\\server\\share", "\\\\server\\share\\Halvik"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsDataDir(c.programData), c.want) << c.programData;
}

TEST(DataDir, FollowsTheEnvironmentOnLinux) {
  const char* saved = std::getenv("HALVIK_DATA_DIR");
  std::string restore = saved ? saved : "";
  ::setenv("HALVIK_DATA_DIR", "/tmp/elsewhere", 1);
  EXPECT_EQ(DataDir(), "/tmp/elsewhere");
  ::setenv("HALVIK_DATA_DIR", "", 1);
  EXPECT_EQ(DataDir(), "/var/lib/halvik");
  ::unsetenv("HALVIK_DATA_DIR");
  EXPECT_EQ(DataDir(), "/var/lib/halvik");
  if (saved) ::setenv("HALVIK_DATA_DIR", restore.c_str(), 1);
}

TEST(SocketPath, IsHelperSockInTheFolder) {
  EXPECT_EQ(SocketPath("/var/lib/halvik"), "/var/lib/halvik/helper.sock");
  EXPECT_EQ(SocketPath("/var/lib/halvik/"), "/var/lib/halvik/helper.sock");
}

}  // namespace
}  // namespace halvik::platform
