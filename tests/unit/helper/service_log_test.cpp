/*
 * Checks openLog, which directs the lines of base::LogLine into helper.log in a given folder. The
 * log target is shared by the whole process, so each test sets it back to stderr before reading
 * the file.
 */
#include "helper/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;

using halvik::testing::readFile;

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("log");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early, and comes first so that the log no longer
    // points into the folder being removed.
    base::SetLogStderr();
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(ServiceLog, OversizeLogIsDeletedAtStartAndOthersAppendedTo) {
  struct Case {
    const char* name;
    int64_t before;  // size of the log file found; -1: none
    bool kept;
  };
  // The limit is inclusive: a file of exactly kMaxLogAtStart bytes is kept and one byte more
  // deletes it. In the first case the folder does not exist either, so openLog has to create it.
  const Case cases[] = {
      {"no log yet", -1, false},
      {"small", 100, true},
      {"exactly 4 MiB", int64_t(kMaxLogAtStart), true},
      {"one byte over 4 MiB", int64_t(kMaxLogAtStart) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    const std::string old = c.before < 0 ? "" : std::string(size_t(c.before), 'o');
    if (c.before >= 0) {
      fs::create_directories(dir);
      std::ofstream(dir / "helper.log", std::ios::binary) << old;
    }
    ASSERT_FALSE(openLog(dir.string()));
    base::LogLine("service started");
    base::SetLogStderr();

    const std::string text = readFile(dir / "helper.log");
    const std::string kept = c.kept ? old : "";
    ASSERT_GE(text.size(), kept.size());
    EXPECT_TRUE(text.compare(0, kept.size(), kept) == 0) << "the old lines come first";
    EXPECT_TRUE(text.ends_with(" service started\n"));
    // Only the length of the time stamp is fixed: 20 characters with its blank, plus 16 for the
    // message and newline, so 100 old bytes grow to 136.
    EXPECT_EQ(text.size(), kept.size() + std::string("2006/01/02 15:04:05 service started\n").size());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "helper.log").c_str(), &st), 0);
    // Checked only where openLog created the file; a kept one has the mode this test's own stream
    // gave it.
    if (!c.kept) EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ServiceLog, UnusableDataFolderLeavesTheLogWhereItWas) {
  const fs::path good = root_ / "good";
  ASSERT_FALSE(openLog(good.string()));
  std::ofstream(root_ / "file") << "in the way";
  // A regular file stands where the folder should be. The call fails, and the next line must still
  // go to the log opened before it.
  base::Error err = openLog((root_ / "file").string());
  base::LogLine("still here");
  base::SetLogStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "mkdir " + (root_ / "file").string() + ": not a directory");
  EXPECT_TRUE(readFile(good / "helper.log").ends_with(" still here\n"));
}

}  // namespace
}  // namespace halvik::helper
