// "install" and "uninstall" against a unit folder of the test's own and the in-memory host.
#include "helper/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "host/state_file.h"
#include "support/helper_fakes.h"
#include "support/temp_dir.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;
using testing::fakeWorld;

TEST(ServiceRegistration, IsTheHelpersTable) {
  platform::ServiceRegistration r = serviceRegistration("/opt/halvik/halvik-helper");
  EXPECT_EQ(r.name, "HalvikHelper");
  EXPECT_EQ(r.displayName, "Halvik");
  EXPECT_EQ(r.description, "Connects this computer through Halvik.");
  EXPECT_EQ(r.binaryPath, "/opt/halvik/halvik-helper");
  using std::chrono::seconds;
  EXPECT_EQ(r.restartDelays, (std::vector<seconds>{seconds(2), seconds(5), seconds(30)}));
  // One day: 24 * 3600 s.
  EXPECT_EQ(r.failureCountReset, seconds(86400));
}

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("uninstall");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ / "units");
    ::setenv("HALVIK_UNIT_DIR", (root_ / "units").c_str(), 1);
    dir_ = root_ / "data";
    fs::create_directories(dir_);
    // Set explicitly because the mode that create_directories gives depends on the process's
    // umask.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    host::leftovers rec;
    rec.dns.push_back({fakeWorld::kEth, {*base::IPAddr::Parse("192.0.2.77")}, {}});
    ASSERT_FALSE(host::writeStateFile(host::StatePath(dir_.string()), rec));
    base::SetLogSink([](std::string_view) {});
  }
  void TearDown() override {
    // The sink and the environment variable outlive the fixture object, so both are reset here for
    // the tests that follow.
    base::SetLogSink({});
    ::unsetenv("HALVIK_UNIT_DIR");
    fs::remove_all(root_);
  }
  fs::path root_, dir_;
  fakeWorld world_;
};

// A service removed while its tunnel was up leaves nothing behind on the host.
TEST_F(Uninstall, UndoesWhatTheLastRunLeft) {
  // The file's presence is what makes the service count as installed; the test below leaves it out
  // and gets the "open service" error.
  std::ofstream(root_ / "units" / "HalvikHelper.service") << "[Service]\n";
  ASSERT_FALSE(uninstall(*world_.host, dir_.string()));
  EXPECT_FALSE(fs::exists(root_ / "units" / "HalvikHelper.service"));
  // The address comes from the state file, so uninstall has to read that file and apply it before
  // deleting it.
  EXPECT_EQ(world_.host->findInterface(fakeWorld::kEth)->dns[0],
            std::vector<base::IPAddr>{*base::IPAddr::Parse("192.0.2.77")});
  EXPECT_FALSE(fs::exists(host::StatePath(dir_.string())));
}

TEST_F(Uninstall, WithoutTheServiceFailsAndChangesNothing) {
  const auto dnsBefore = world_.host->findInterface(fakeWorld::kEth)->dns[0];
  // No unit file was written, so the call has to fail before it touches the host.
  base::Error err = uninstall(*world_.host, dir_.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open service HalvikHelper: no such file or directory");
  EXPECT_EQ(world_.host->findInterface(fakeWorld::kEth)->dns[0], dnsBefore);
  // The record has to survive the failure, since it still holds the DNS setting to put back.
  EXPECT_TRUE(fs::exists(host::StatePath(dir_.string())));
}

}  // namespace
}  // namespace halvik::helper
