#include "platform/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvik-access-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AccessTest, MakeDataDirCreatesMissingParentsOwnerOnly) {
  const fs::path dir = root_ / "a" / "b" / "Halvik";
  ASSERT_FALSE(makeDataDir(dir.string())) << dir;
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(dir), 0711u);
  // Files created afterwards are owner-only.
  std::ofstream(dir / "later.txt") << "x";
  EXPECT_EQ(modeOf(dir / "later.txt"), 0600u);
  // A second run on the existing folder succeeds and keeps the rule.
  ASSERT_FALSE(makeDataDir(dir.string()));
  EXPECT_EQ(modeOf(dir), 0711u);
}

TEST_F(AccessTest, DataFolderRuleReachesExistingContents) {
  const fs::path dir = root_ / "data";
  fs::create_directories(dir / "telemetry");
  fs::permissions(dir / "telemetry", fs::perms(0755));
  std::ofstream(dir / "state.json") << "{}";
  fs::permissions(dir / "state.json", fs::perms(0644));
  std::ofstream(dir / "telemetry" / "seg") << "s";
  fs::permissions(dir / "telemetry" / "seg", fs::perms(0666));
  std::ofstream(root_ / "outside") << "o";
  fs::permissions(root_ / "outside", fs::perms(0644));
  fs::create_symlink(root_ / "outside", dir / "link");

  ASSERT_FALSE(secure(dir.string(), AccessRule::DataFolder));
  EXPECT_EQ(modeOf(dir), 0711u);
  EXPECT_EQ(modeOf(dir / "telemetry"), 0700u);
  EXPECT_EQ(modeOf(dir / "state.json"), 0600u);
  EXPECT_EQ(modeOf(dir / "telemetry" / "seg"), 0600u);
  EXPECT_EQ(modeOf(root_ / "outside"), 0644u) << "a symlink inside must not be followed";
}

TEST_F(AccessTest, SocketRuleLetsEveryUserIn) {
  const fs::path sock = root_ / "helper.sock";
  std::ofstream(sock) << "";
  fs::permissions(sock, fs::perms(0600));
  ASSERT_FALSE(secure(sock.string(), AccessRule::SocketFile));
  EXPECT_EQ(modeOf(sock), 0666u);
}

TEST_F(AccessTest, FailuresNameThePath) {
  std::ofstream(root_ / "file") << "x";
  struct Case {
    fs::path dir;
    std::string want;
  };
  const Case cases[] = {
      {root_ / "file", "mkdir " + (root_ / "file").string() + ": not a directory"},
      {root_ / "file" / "sub", "mkdir " + (root_ / "file").string() + ": not a directory"},
  };
  for (const Case& c : cases) {
    base::Error err = makeDataDir(c.dir.string());
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.text(), c.want);
  }
  base::Error err = secure((root_ / "missing").string(), AccessRule::SocketFile);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "chmod " + (root_ / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace halvik::platform
