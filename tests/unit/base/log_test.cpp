/*
 * Checks how log lines are formed and where they go: to a sink function, to a file, or to stderr.
 * The destination and the time zone belong to the whole process, so tests that change them put
 * them back for the tests that follow.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env.h"

namespace halvik::base {
namespace {

// Captures log lines for one test and restores the normal destination afterwards.
class Capture {
 public:
  Capture() {
    // The sink keeps a pointer to this object, which is why the destructor has to take it out
    // again. Lines may arrive from several threads, hence the lock.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() { SetLogSink(nullptr); }
  std::vector<std::string> lines() {
    // Hands out a copy made under the lock, so the caller can read it while logging goes on.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string tempPath(const char* name) {
  return ::testing::TempDir() + "halvik_log_" + std::to_string(::getpid()) + "_" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, PrefixIsLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // Copied because changing the environment may invalidate the pointer from getenv; after that,
  // old only tells whether TZ was set.
  std::string saved = old ? old : "";
  testing::SetEnv("TZ", "UTC");
  tzset();
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // The 999 milliseconds must be cut off; rounding would give 03:04:06.
  auto at = std::chrono::system_clock::from_time_t(testing::UtcTime(t)) + std::chrono::milliseconds(999);
  EXPECT_EQ(LogPrefix(at), "2026/01/02 03:04:05 ");
  // POSIX zone offsets count hours west of UTC, so minus five lies ahead: 03:04:05 becomes
  // 08:04:05.
  testing::SetEnv("TZ", "UTC-5");  // five hours east
  tzset();
  EXPECT_EQ(LogPrefix(at), "2026/01/02 08:04:05 ");
  if (old) testing::SetEnv("TZ", saved.c_str());
  else testing::UnsetEnv("TZ");
  tzset();
}

TEST(Log, OneLinePerCallWithPrefix) {
  Capture cap;
  Logf("path {} up over {}", 2, "udp");
  Logf("already ends\n");
  Logf("{}", Error());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, prefix)) << l;
  // The prefix takes 20 characters: 10 for the date, 8 for the time and a space after each. A
  // message that already ends in a newline must not get a second one.
  EXPECT_EQ(lines[0].substr(20), "path 2 up over udp\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "<nil>\n");
}

TEST(Log, FileIsAppendedWholeLinesFromManyThreads) {
  std::string path = tempPath("append");
  {
    // Closed at the end of this block, so the old line is in the file before the log opens it.
    std::ofstream pre(path);
    pre << "earlier\n";
  }
  ASSERT_FALSE(SetLogFile(path));
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {} {}", t, i, std::string(60, 'x'));
    });
  for (auto& t : ts) t.join();
  SetLogStderr();

  std::istringstream in(readFile(path));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "earlier");
  // Matched against the whole line, so text from two threads mixed into one line fails.
  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{60}$)");
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  std::remove(path.c_str());
}

TEST(Log, UnopenableFileKeepsTheCurrentDestination) {
  Capture cap;
  Error err = SetLogFile("/nonexistent-dir/halvik.log");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/nonexistent-dir/halvik.log"), std::string::npos);
  Logf("still here");
  // Exactly one line also shows that the failed switch logged nothing itself.
  ASSERT_EQ(cap.lines().size(), 1u);
}

}  // namespace
}  // namespace halvik::base
