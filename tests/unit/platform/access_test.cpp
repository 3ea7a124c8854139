/*
 * Runs makeDataDir and secure on real files in a temporary folder and reads the resulting
 * permission bits back from the file system. The tests cover new folders, existing contents,
 * folders that must be moved aside, and the error texts. Both functions return an error that is
 * false on success, hence ASSERT_FALSE around calls that should work. Every test gets its own root
 * folder, removed afterwards, so no test sees another's files.
 */
#include "platform/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself, not on what it points to. The mask keeps the setuid, setgid and
// sticky bits along with the nine permission bits, so a stray one fails a comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("access");
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(AccessTest, MakeDataDirCreatesMissingParentsOwnerOnly) {
  const fs::path dir = root_ / "a" / "b" / "Halvik";
  ASSERT_FALSE(makeDataDir(dir.string())) << dir;
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
  // 0711 lets other users pass through to a name they know but not list the folder, while the
  // parents created on the way stay closed to them.
  EXPECT_EQ(modeOf(dir), 0711u);
  // Files created afterwards are owner-only.
  std::ofstream(dir / "later.txt") << "x";
  // std::ofstream asks for 0666, so 0600 means the process's umask now clears the group and other
  // bits.
  EXPECT_EQ(modeOf(dir / "later.txt"), 0600u);
  // A second run on the existing folder succeeds and keeps the rule.
  ASSERT_FALSE(makeDataDir(dir.string()));
  EXPECT_EQ(modeOf(dir), 0711u);
}

TEST_F(AccessTest, DataFolderRuleReachesExistingContents) {
  const fs::path dir = root_ / "data";
  fs::create_directories(dir / "telemetry");
  // The loose modes are set explicitly, because the umask decides what a newly created file or
  // folder gets.
  fs::permissions(dir / "telemetry", fs::perms(0755));
  std::ofstream(dir / "state.json") << "{}";
  fs::permissions(dir / "state.json", fs::perms(0644));
  std::ofstream(dir / "telemetry" / "seg") << "s";
  fs::permissions(dir / "telemetry" / "seg", fs::perms(0666));
  std::ofstream(root_ / "outside") << "o";
  fs::permissions(root_ / "outside", fs::perms(0644));
  // The link leads out of the data folder; a walk that followed it would change the mode of a file
  // it has no business with.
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
  // A plain file will do here, because the rule is applied through the path.
  std::ofstream(sock) << "";
  fs::permissions(sock, fs::perms(0600));
  ASSERT_FALSE(secure(sock.string(), AccessRule::SocketFile));
  // On Linux, connecting to a Unix socket needs write permission on its file, so all users get it.
  EXPECT_EQ(modeOf(sock), 0666u);
}

// A folder that someone else could have made or written to is moved aside before anything in
// it is read; the service's own folder is kept with its contents.
TEST_F(AccessTest, UntrustedDataFolderIsMovedAside) {
  struct Case {
    const char* name;
    uid_t owner;  // 0: the test's own user
    mode_t mode;
    bool link;    // the data folder is a link to a folder of the test's own
    bool moved;
  };
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  const Case cases[] = {
      {"own folder", 0, 0711, false, false},
      {"own folder, readable by all", 0, 0755, false, false},
      {"another user's folder", other, 0700, false, true},
      {"another user's folder, closed to them", other, 0711, false, true},
      {"group-writable", 0, 0771, false, true},
      {"writable by everyone", 0, 0777, false, true},
      {"sticky but writable by everyone", 0, 01777, false, true},
      {"a link to a folder", 0, 0700, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) {
      std::printf("skipping \"%s\": changing a folder's owner needs root\n", c.name);
      continue;
    }
    const fs::path parent = root_ / "case";
    // Clears the previous row's folders, since the count at the end takes in everything set aside
    // under parent.
    fs::remove_all(parent);
    fs::create_directories(parent);
    const fs::path dir = parent / "Halvik";
    // In the link row the contents live in elsewhere and dir is only a link to it; in the other
    // rows both names mean the same folder.
    const fs::path real = c.link ? parent / "elsewhere" : dir;
    fs::create_directory(real);
    std::ofstream(real / "state.json") << R"({"dns":[{"luid":1,"v4":["192.0.2.66"]}]})";
    if (c.link) fs::create_directory_symlink(real, dir);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
    }

    ASSERT_FALSE(makeDataDir(dir.string()));
    // symlink_status does not follow links, so a link left in place would fail here even if it led
    // to a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    // The marker file tells the cases apart: still there if the folder was kept, absent if a fresh
    // one took its place.
    EXPECT_EQ(fs::exists(dir / "state.json"), !c.moved);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path().filename().string().starts_with("Halvik.untrusted-")) {
        aside++;
        // In the link row it is the link that was renamed, and the file is reached through it.
        EXPECT_TRUE(fs::exists(e.path() / "state.json")) << "moved, not deleted";
      }
    }
    EXPECT_EQ(aside, c.moved ? 1 : 0);
  }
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
  // Both rows expect the same text: for file/sub the error names file, the part of the path that
  // is in the way, not the folder asked for.
  for (const Case& c : cases) {
    base::Error err = makeDataDir(c.dir.string());
    ASSERT_TRUE(err) << c.dir;
    EXPECT_EQ(err.text(), c.want);
  }
  // secure does not create what is missing; it fails and names the step and the path.
  base::Error err = secure((root_ / "missing").string(), AccessRule::SocketFile);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "chmod " + (root_ / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace halvik::platform
