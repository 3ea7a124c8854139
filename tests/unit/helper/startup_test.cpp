// The start-up steps inside listen, on the in-memory host.
#include "helper/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64url.h"
#include "base/log.h"
#include "helper/listen.h"
#include "host/state_file.h"
#include "support/helper_fakes.h"
#include "support/temp_dir.h"
#include "transport/transport.h"

namespace halvik::helper {
namespace {

namespace fs = std::filesystem;
using testing::fakeWorld;

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = halvik::testing::makeTempDir("startup");
    ASSERT_FALSE(root_.empty());
    base::SetLogSink([](std::string_view) {});
  }
  void TearDown() override {
    base::SetLogSink({});
    transport::Protect = nullptr;
    fs::remove_all(root_);
  }
  fs::path root_;
};

// A state file in the data folder is undone at start-up, but only when the folder can only
// have been made by the service: one that someone else made or may write to is moved aside
// first, and its planted DNS servers never reach an interface.
TEST_F(StartUp, PlantedStateFileChangesNoDNS) {
  struct Case {
    const char* name;
    bool otherOwner;
    mode_t mode;
    bool applied;
  };
  const Case cases[] = {
      {"the service's own folder", false, 0711, true},
      {"made by another user", true, 0755, false},
      {"writable by others", false, 0777, false},
  };
  const auto planted = *base::IPAddr::Parse("192.0.2.66");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::printf("skipping \"%s\": changing a folder's owner needs root\n", c.name);
      continue;
    }
    fakeWorld world;
    const auto dnsBefore = world.host->findInterface(fakeWorld::kEth)->dns[0];
    const fs::path dir = root_ / (std::string(c.name) + "/Halvik");
    fs::create_directories(dir);
    host::leftovers rec;
    rec.dns.push_back({fakeWorld::kEth, {planted}, {}});
    ASSERT_FALSE(host::writeStateFile(host::StatePath(dir.string()), rec));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }

    auto l = listen(world.make(dir.string()));
    ASSERT_TRUE(l.ok()) << l.error().text();
    const auto dns = world.host->findInterface(fakeWorld::kEth)->dns[0];
    if (c.applied) {
      EXPECT_EQ(dns, std::vector<base::IPAddr>{planted});
    } else {
      EXPECT_EQ(dns, dnsBefore);
    }
    EXPECT_FALSE(fs::exists(host::StatePath(dir.string())));
    l->listener.Close();
  }
}

// The collector opened at start-up is the helper's; without one start-up goes on.
TEST_F(StartUp, KeepsTheCollectorWhenItOpens) {
  struct Case {
    const char* name;
    std::string logKey;
    bool opened;
  };
  const Case cases[] = {
      {"built-in key", base::EncodeBase64URL(std::vector<uint8_t>(32, 7)), true},
      {"no key in this build", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeWorld world;
    settings s = world.make((root_ / c.name).string());
    s.logKey = c.logKey;
    auto l = listen(std::move(s));
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(l->h->logs != nullptr, c.opened);
    l->listener.Close();
  }
}

TEST_F(StartUp, InstallsTheSocketHook) {
  fakeWorld world;
  transport::Protect = nullptr;
  auto l = listen(world.make((root_ / "data").string()));
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_TRUE(transport::Protect != nullptr);
  // The hook binds through the host: the fake records the binding to the default interface.
  EXPECT_FALSE(transport::Protect(uintptr_t(42)));
  ASSERT_FALSE(world.host->binds().empty());
  EXPECT_EQ(world.host->binds().back().socket, 42u);
  EXPECT_EQ(world.host->binds().back().index, 2u);
  l->listener.Close();
}

}  // namespace
}  // namespace halvik::helper
