// The telemetry operations and events of the helper with a real collector over a temporary
// folder; records are sealed, so what a test sees of an event is the bytes it added to the
// open segment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "base/log.h"
#include "helper/exchange.h"
#include "helper/tunnel.h"
#include "support/helper_fakes.h"

namespace halvik::helper {
namespace {

using namespace std::chrono_literals;

using testing::v1Config;

std::string startLine(bool kill) {
  return base::WriteJSON(base::JSON{{"op", "start"}, {"uri", v1Config("t").URI()}, {"kill", kill}});
}

// A test's data folder, removed once everything that keeps files open in it is gone.
struct dataFolder {
  dataFolder()
      : path(std::filesystem::temp_directory_path() /
             ("halvik-telemetry-ops-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path);
  }
  ~dataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    EXPECT_FALSE(ec) << "removing " << path << ": " << ec.message();
  }
  const std::filesystem::path path;
};

class TelemetryOps : public ::testing::Test {
 protected:
  TelemetryOps() : h(world.make(dir.string())) {
    base::SetLogSink([](std::string_view) {});
    auto c = telemetry::Open(dir.string(), std::vector<uint8_t>(32, 7));
    EXPECT_TRUE(c.ok());
    h.logs = *c;
  }
  // The collector's open segment closes with its last holder, the helper or an engine that the
  // fake world keeps; the folder goes after both (Windows deletes no open file).
  ~TelemetryOps() override {
    stop(h, "user");
    base::SetLogSink({});
  }
  // Bytes in the collector's segment files.
  uintmax_t stored() {
    uintmax_t n = 0;
    if (!std::filesystem::exists(dir / "logs")) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "logs"))
      if (e.path().extension() == ".seg") n += e.file_size();
    return n;
  }
  std::string ask(const std::string& line) { return answerLine(h, line); }

  dataFolder folder;
  const std::filesystem::path& dir = folder.path;
  testing::fakeWorld world;
  helper h;
};

TEST_F(TelemetryOps, IDsLoggingEventsAndInfo) {
  auto id = base::ParseJSON(ask(R"({"op":"id"})"));
  ASSERT_TRUE(id.ok() && id->contains("id"));
  const std::string first = (*id)["id"];
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(base::WriteJSON(*base::ParseJSON(ask(R"({"op":"id"})"))), base::WriteJSON(*id));
  auto reset = base::ParseJSON(ask(R"({"op":"reset_id"})"));
  ASSERT_TRUE(reset.ok() && reset->contains("id"));
  EXPECT_NE((*reset)["id"], first);

  EXPECT_EQ(ask(R"({"op":"logging","on":true})"), "{}\n");
  EXPECT_TRUE(h.logs->Enabled());
  const auto before = stored();
  EXPECT_EQ(ask(R"({"op":"event","kind":"app_open","text":"tray"})"), "{}\n");
  EXPECT_GT(stored(), before) << "an event was recorded";
  EXPECT_EQ(ask(R"({"op":"report","note":"no video"})"), "{}\n");
  EXPECT_GT(stored(), before);

  EXPECT_EQ(ask(R"({"op":"info","app":"2.0","os":"Windows 11","model":"X1"})"), "{}\n");
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.info["app"], "2.0");
    EXPECT_EQ(h.info["os"], "Windows 11");
    EXPECT_EQ(h.info["model"], "X1");
    EXPECT_EQ(h.info["net"], "ethernet");
  }

  EXPECT_EQ(ask(R"({"op":"logging","on":false})"), "{}\n");
  EXPECT_FALSE(h.logs->Enabled());
  EXPECT_EQ(stored(), 0u) << "switching off deletes what was stored";
  EXPECT_EQ(ask(R"({"op":"event","kind":"app_open"})"), "{}\n");
  EXPECT_EQ(stored(), 0u);
}

// The helper's own event of the kill switch: recorded when the watchdog takes the tunnel down,
// never while the kill switch keeps it up. The fake engine records nothing itself.
TEST_F(TelemetryOps, KillSwitchStopIsRecorded) {
  h.logs->SetEnabled(true);
  world.prepare = [](testing::fakeEngine& e) { e.setState("connecting"); };
  EXPECT_EQ(ask(startLine(true)), "{}\n");
  std::this_thread::sleep_for(h.set.noSessionLimit * 3);
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(ask(startLine(false)), "{}\n");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (stored() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GT(stored(), 0u);
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.engine, nullptr);
}

}  // namespace
}  // namespace halvik::helper
