#include "helper/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/log.h"
#include "helper/exchange.h"
#include "support/helper_fakes.h"

namespace halvik::helper {
namespace {

using namespace std::chrono_literals;
using testing::fakeWorld;
using platform::Family;

using testing::v1Config;

request startRequest(const std::string& name, bool kill = false) {
  request r;
  r.Op = "start";
  r.URI = v1Config(name, "udp,tcp").URI();
  r.Kill = kill;
  return r;
}

// Collects the service log's lines without their date prefix.
class logLines {
 public:
  logLines() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string s(line.substr(std::min<size_t>(line.size(), 20)));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~logLines() { base::SetLogSink({}); }
  // The lines that start with one of the tunnel's own texts.
  std::vector<std::string> tunnel() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
      if (l.starts_with("up on ") || l.starts_with("down (")) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("halvik-tunnel-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    h = std::make_unique<helper>(world.make(dir.string()));
  }
  void TearDown() override {
    stop(*h, "user");
    h.reset();
    std::filesystem::remove_all(dir);
  }

  std::vector<base::IPAddr> ethDNS() { return world.host->findInterface(fakeWorld::kEth)->dns[0]; }
  bool tunnelUp() {
    std::lock_guard lock(h->mu);
    return h->engine != nullptr;
  }
  // Waits up to limit for the tunnel to be up (or down).
  bool waitTunnel(bool up, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (tunnelUp() != up) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  logLines log;
  fakeWorld world;
  std::filesystem::path dir;
  std::unique_ptr<helper> h;
};

TEST_F(Tunnel, StartBringsEverythingUpAndStopUndoesIt) {
  const auto dnsBefore = ethDNS();
  const auto routesBefore = world.host->routeTable(Family::V4).size();
  request r = startRequest("home");
  r.Transports = "tcp";  // overrides the dial list, not the logged list
  r.Device = "m30";
  r.Place = "de";
  ASSERT_FALSE(start(*h, r));
  ASSERT_EQ(world.engineCount(), 1u);
  auto e = world.engine(0);
  EXPECT_EQ(e->options.Transports, "tcp");
  EXPECT_EQ(e->options.Model, "m30");
  EXPECT_EQ(e->options.Platform, "windows");
  EXPECT_EQ(e->options.Place, "de");
  EXPECT_FALSE(e->options.IranDirect);
  EXPECT_NE(e->device, nullptr);
  EXPECT_NE(ethDNS(), dnsBefore) << "the other interfaces' DNS points into the tunnel";
  EXPECT_GT(world.host->routeTable(Family::V4).size(), routesBefore);
  EXPECT_EQ(answerLine(*h, R"({"op":"status"})"),
            R"({"kill":false,"status":{"state":"on","since":0,"name":"home","paths":null,)"
            R"("up":0,"down":0},"v":"0.4.1"})"
            "\n");

  stop(*h, "user");
  EXPECT_EQ(e->stops, 1);
  EXPECT_TRUE(world.devices[0]->closed());
  EXPECT_EQ(ethDNS(), dnsBefore);
  EXPECT_EQ(world.host->routeTable(Family::V4).size(), routesBefore);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(log.tunnel(), (std::vector<std::string>{"up on Halvik over udp,tcp", "down (user)"}));
  EXPECT_EQ(answerLine(*h, R"({"op":"status"})"),
            R"({"kill":false,"status":{"state":"off","since":0,"name":"","paths":null,)"
            R"("up":0,"down":0},"v":"0.4.1"})"
            "\n");
}

TEST_F(Tunnel, StopWithoutATunnelLogsNothing) {
  stop(*h, "user");
  EXPECT_EQ(answerLine(*h, R"({"op":"stop"})"), "{}\n");
  EXPECT_TRUE(log.tunnel().empty());
}

TEST_F(Tunnel, BadURIKeepsTheRunningTunnel) {
  ASSERT_FALSE(start(*h, startRequest("home", true)));
  request bad = startRequest("x");
  bad.URI = "halvik://%%%";
  base::Error err = start(*h, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), core::ParseConfig(bad.URI).error().text());
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(world.engine(0)->stops, 0);
  EXPECT_EQ(log.tunnel(), (std::vector<std::string>{"up on Halvik over udp,tcp"}));
}

TEST_F(Tunnel, SecondStartTakesTheFirstDownFirst) {
  ASSERT_FALSE(start(*h, startRequest("one", true)));
  ASSERT_FALSE(start(*h, startRequest("two")));
  EXPECT_EQ(world.engine(0)->stops, 1);
  EXPECT_EQ(world.engine(1)->stops, 0);
  EXPECT_EQ(log.tunnel(), (std::vector<std::string>{"up on Halvik over udp,tcp", "down (restart)",
                                                    "up on Halvik over udp,tcp"}));
  // The kill switch read by "status" is the latest tunnel's and outlives it.
  stop(*h, "user");
  EXPECT_NE(answerLine(*h, R"({"op":"status"})").find(R"("kill":false)"), std::string::npos);
}

// Each failing step leaves no engine, adapter or host change, and no tunnel even when one was
// up before.
TEST_F(Tunnel, FailedStepsAreUndone) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string want;
    bool engineMade;
  };
  const Case cases[] = {
      {"engine", [&] { world.engineError = base::New("config: server key: bad"); },
       "config: server key: bad", false},
      {"adapter", [&] { world.openError = base::New("tun: no such driver"); }, "tun: no such driver",
       true},
      {"bridge", [&] { world.prepare = [](testing::fakeEngine& e) { e.serveError = base::New("bridge: no"); }; },
       "bridge: no", true},
      {"host",
       [&] {
         world.host->setFailure([](std::string_view op) {
           return op == "setAddresses" ? base::New("set addresses: denied") : base::Error();
         });
       },
       "", true},
  };
  const auto dnsBefore = ethDNS();
  const auto routesBefore = world.host->routeTable(Family::V4).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.engineError = world.openError = base::Error();
    world.prepare = nullptr;
    world.host->setFailure(nullptr);
    EXPECT_FALSE(start(*h, startRequest("before")));
    const size_t made = world.engineCount();
    c.breakIt();
    base::Error err = start(*h, startRequest("broken"));
    EXPECT_TRUE(err);
    if (!c.want.empty()) EXPECT_EQ(err.text(), c.want);
    EXPECT_FALSE(tunnelUp());
    EXPECT_EQ(world.engineCount(), made + (c.engineMade ? 1 : 0));
    for (size_t i = 0; i < world.engineCount(); i++) EXPECT_EQ(world.engine(i)->stops, 1) << i;
    for (const auto& d : world.devices) EXPECT_TRUE(d->closed());
    EXPECT_FALSE(world.host->findInterface(fakeWorld::kTunLuid).has_value());
    EXPECT_EQ(ethDNS(), dnsBefore);
    EXPECT_EQ(world.host->routeTable(Family::V4).size(), routesBefore);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  }
}

// Two starts 10 ms apart with an engine that is slow to stop, then a stop: the second bring-up
// never overlaps the first one's tear-down, so the DNS saved is always the user's own.
TEST_F(Tunnel, OverlappingStartsAndStopLeaveTheHostAsItWas) {
  world.prepare = [](testing::fakeEngine& e) { e.stopDelay = 150ms; };
  const auto dnsBefore = ethDNS();
  const auto routesBefore = world.host->routeTable(Family::V4).size();
  ASSERT_FALSE(start(*h, startRequest("zero")));
  std::thread a([&] { EXPECT_FALSE(start(*h, startRequest("one"))); });
  std::this_thread::sleep_for(10ms);
  std::thread b([&] { EXPECT_FALSE(start(*h, startRequest("two"))); });
  a.join();
  b.join();
  stop(*h, "user");
  EXPECT_EQ(world.engineCount(), 3u);
  for (size_t i = 0; i < world.engineCount(); i++) EXPECT_EQ(world.engine(i)->stops, 1) << i;
  EXPECT_EQ(ethDNS(), dnsBefore);
  EXPECT_EQ(world.host->stored("{100}", Family::V4), "192.0.2.53");
  EXPECT_EQ(world.host->routeTable(Family::V4).size(), routesBefore);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST_F(Tunnel, KillSwitchOffTakesTheTunnelDownAfterTheLimit) {
  world.prepare = [](testing::fakeEngine& e) { e.setState("connecting"); };
  const auto dnsBefore = ethDNS();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(start(*h, startRequest("off", false)));
  ASSERT_TRUE(waitTunnel(false, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, h->set.noSessionLimit);
  // The tear-down finishes (and logs) after the tunnel fields are cleared.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (log.tunnel().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(world.engine(0)->stops, 1);
  EXPECT_EQ(ethDNS(), dnsBefore);
  EXPECT_EQ(log.tunnel(), (std::vector<std::string>{"up on Halvik over udp,tcp",
                                                    "down (no session for 30 s, kill switch off)"}));
}

TEST_F(Tunnel, KillSwitchOnKeepsTheTunnelUp) {
  world.prepare = [](testing::fakeEngine& e) { e.setState("reconnecting"); };
  ASSERT_FALSE(start(*h, startRequest("on", true)));
  auto e = world.engine(0);
  // The watchdog notes the loss at its first look, then looks twice more past the limit.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (e->statusCalls == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(h->set.noSessionLimit * 2);
  const int seen = e->statusCalls;
  while (e->statusCalls < seen + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(e->statusCalls, seen + 2) << "the watchdog kept looking";
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(e->stops, 0);
}

TEST_F(Tunnel, ASessionBackInTimeRestartsTheCount) {
  // A limit long enough that a loaded machine's scheduling cannot use it up by itself.
  settings s = world.make(dir.string());
  s.noSessionLimit = 1s;
  h = std::make_unique<helper>(std::move(s));
  world.prepare = [](testing::fakeEngine& e) { e.setState("connecting"); };
  ASSERT_FALSE(start(*h, startRequest("flaky", false)));
  auto e = world.engine(0);
  // Lost for over half the limit, back (and seen back), lost again for over half the limit:
  // never over the limit at a stretch.
  std::this_thread::sleep_for(600ms);
  e->setState("on");
  const int seen = e->statusCalls;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (e->statusCalls < seen + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  e->setState("connecting");
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(tunnelUp());
  EXPECT_TRUE(waitTunnel(false, 10s));
}

// A watchdog that decided to stop while a newer tunnel came up leaves the newer one alone.
TEST_F(Tunnel, AnOldWatchdogNeverStopsANewerTunnel) {
  world.prepare = [](testing::fakeEngine& e) { e.setState("connecting"); };
  ASSERT_FALSE(start(*h, startRequest("old", false)));
  auto old = world.engine(0);
  // Let the watchdog note the loss, then hold it inside Status past the limit.
  while (old->statusCalls < 1) std::this_thread::sleep_for(1ms);
  old->setHold(true);
  const int calls = old->statusCalls;
  while (old->statusCalls == calls) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(h->set.noSessionLimit * 2);
  world.prepare = nullptr;  // the new engine has a session
  ASSERT_FALSE(start(*h, startRequest("new", true)));
  old->setHold(false);
  std::this_thread::sleep_for(h->set.watchEvery * 5);
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(world.engine(1)->stops, 0);
}

TEST_F(Tunnel, EngineRecordsNothingWithoutTheServicesCollector) {
  ASSERT_FALSE(start(*h, startRequest("quiet")));
  const core::Options& o = world.engine(0)->options;
  EXPECT_EQ(o.Logs, nullptr);
  EXPECT_FALSE(o.OwnLogs);
}

TEST_F(Tunnel, WatchdogTellsTheEngineWhenTheRealDefaultRouteMoves) {
  ASSERT_FALSE(start(*h, startRequest("moving", true)));
  auto e = world.engine(0);
  std::this_thread::sleep_for(h->set.watchEvery * 5);
  EXPECT_EQ(e->networkChanges, 0) << "nothing moved yet";
  // A Wi-Fi interface with a better metric becomes the real default.
  platform::FakeHost::Interface wifi;
  wifi.luid = 0x300;
  wifi.index = 3;
  wifi.name = "wlan0";
  wifi.type = platform::kIfTypeWifi;
  wifi.metric[0] = wifi.metric[1] = 1;
  world.host->addInterface(wifi);
  world.host->addRouteEntry(Family::V4, {.dest = *base::IPPrefix::Parse("0.0.0.0/0"),
                                         .luid = 0x300,
                                         .index = 3,
                                         .gateway = {*base::IPAddr::Parse("198.18.0.1")},
                                         .metric = 0});
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (e->networkChanges == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(e->networkChanges, 1);
}

}  // namespace
}  // namespace halvik::helper
