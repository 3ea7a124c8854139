// Crash capture: a process that dies of a fatal signal leaves its report in the crash file
// (owner-only), and the next engine start records it as one "crash" event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64url.h"
#include "base/rand.h"
#include "base/socket.h"
#include "core/crash_capture.h"
#include "core/engine.h"
#include "support/read_file.h"
#include "support/sanitizers.h"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;

struct tempDir {
  fs::path path = fs::temp_directory_path() /
                  ("halvik_crash_" + std::to_string(::getpid()) + "_" +
                   std::to_string(base::FastRand64()));
  tempDir() { fs::create_directories(path); }
  ~tempDir() { fs::remove_all(path); }
};

using halvik::testing::readFile;

// AddressSanitizer takes the fatal signals for its own report, so a child there never runs the
// capture's handler.
#if defined(HALVIK_ASAN)
constexpr bool kSanitizerTakesSignals = true;
#else
constexpr bool kSanitizerTakesSignals = false;
#endif

// Runs die in a child that first installs the crash capture; returns the child's wait status.
int crashChild(const fs::path& file, void (*die)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (captureCrashes(file.string())) ::_exit(3);
    die();
    ::_exit(4);  // not reached when die kills the process
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void nullWrite() { *static_cast<volatile int*>(nullptr) = 1; }
void doAbort() { std::abort(); }
void raiseFPE() { std::raise(SIGFPE); }
void raiseBus() { std::raise(SIGBUS); }

TEST(CaptureCrashes, AChildDyingOfAFatalSignalLeavesItsReport) {
  if (kSanitizerTakesSignals) GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
  struct {
    const char* name;
    void (*die)();
    int sig;
    const char* line;
  } cases[] = {
      {"segv", nullWrite, SIGSEGV, "fatal signal 11 (SIGSEGV)"},
      {"abort", doAbort, SIGABRT, "fatal signal 6 (SIGABRT)"},
      {"fpe", raiseFPE, SIGFPE, "fatal signal 8 (SIGFPE)"},
      {"bus", raiseBus, SIGBUS, "fatal signal 7 (SIGBUS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      tempDir dir;
      const fs::path file = dir.path / "crash.txt";
      // A file left world-writable by someone else is made owner-only.
      std::ofstream(file) << "planted";
      fs::permissions(file, fs::perms::all);
      const int status = crashChild(file, c.die);
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.sig) << "the process must die of its own signal";
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const std::string report = readFile(file);
      EXPECT_TRUE(report.starts_with(std::string(c.line) + "\nbacktrace:\n")) << report;
      EXPECT_GT(report.size(), std::string(c.line).size() + 12) << "no backtrace lines";
    }();
  }
}

// An engine that cannot reach any server, with its events collected.
struct crashRun {
  std::vector<telemetry::Fields> crashes;
  void start(const std::string& dataDir) {
    auto l = base::ListenTCP("127.0.0.1:0");
    std::string addr = l->Addr();
    l->Close();
    std::array<uint8_t, 32> k{};
    base::SecureRandom(k);
    Options o;
    o.Config.V = 1;
    o.Config.Server = addr;
    o.Config.ServerPub = base::EncodeBase64URL(k);
    o.Config.Key = base::EncodeBase64URL(k);
    o.Config.Transports = "tcp";
    o.DataDir = dataDir;
    o.OnEvent = [this](const std::string& kind, const telemetry::Fields& f) {
      if (kind == "crash") crashes.push_back(f);
    };
    auto e = Start(std::move(o));
    ASSERT_TRUE(e) << e.error().text();
    (*e)->Stop();
  }
};

TEST(CatchCrashes, TheReportIsRecordedOnceAtTheNextStart) {
  if (kSanitizerTakesSignals) GTEST_SKIP() << "AddressSanitizer handles the fatal signals";
  tempDir dir;
  const fs::path file = dir.path / std::string(kCrashFile);
  const int status = crashChild(file, nullWrite);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string report = readFile(file);
  ASSERT_FALSE(report.empty());

  crashRun first;
  first.start(dir.path.string());
  ASSERT_EQ(first.crashes.size(), 1u);
  EXPECT_EQ(first.crashes[0]["stack"], report.substr(0, kCrashReportMax));
  EXPECT_EQ(first.crashes[0]["state"], std::string(kCrashOrigin));
  EXPECT_EQ(readFile(file), "") << "the file is made anew for this run";

  crashRun second;
  second.start(dir.path.string());
  EXPECT_EQ(second.crashes.size(), 0u);
}

TEST(CatchCrashes, ReportSizes) {
  struct {
    const char* name;
    size_t size;  // bytes in the crash file; npos for no file
    size_t sent;  // bytes of "stack"; npos for no event
  } cases[] = {
      {"no file", std::string::npos, std::string::npos},
      {"empty", 0, std::string::npos},
      {"small", 100, 100},
      {"large", 10'000, kCrashReportMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      tempDir dir;
      std::string content;
      for (size_t i = 0; c.size != std::string::npos && i < c.size; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
      if (c.size != std::string::npos) std::ofstream(dir.path / std::string(kCrashFile)) << content;
      crashRun run;
      run.start(dir.path.string());
      if (c.sent == std::string::npos) {
        EXPECT_TRUE(run.crashes.empty());
        return;
      }
      ASSERT_EQ(run.crashes.size(), 1u);
      EXPECT_EQ(run.crashes[0]["stack"], content.substr(0, c.sent));
    }();
  }
}

}  // namespace
}  // namespace halvik::core
