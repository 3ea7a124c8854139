// The watchdog's refresh, the teardown's down and dialing threads' protect at once.
#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.h"

namespace halvik::host {
namespace {

TEST_F(HostTest, RefreshDownAndProtectRaceCleanly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    host_ = std::make_shared<platform::FakeHost>();
    platform::FakeHost::Interface tun;
    tun.luid = kTun;
    tun.name = kTunName;
    host_->addInterface(tun);
    addWired();
    auto net = std::make_shared<netState>(host_, statePath_, kTun, true);
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
      while (!stop.load()) net->refresh();
    });
    std::thread dialer([&] {
      for (uintptr_t s = 0; !stop.load(); ++s) (void)protect(*host_, s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    net->down();
    stop.store(true);
    watchdog.join();
    dialer.join();
    // Whatever order they ran in, down had the last word.
    EXPECT_EQ(bindIndex.load(), 0u);
    EXPECT_FALSE(stateExists());
    size_t direct = 0;
    for (const auto& r : host_->routeTable(Family::V4)) direct += r.dest.len() != 0;
    EXPECT_EQ(direct, 0u);
    EXPECT_TRUE(host_->findInterface(kWired)->dns[0].empty());
  }
}

}  // namespace
}  // namespace halvik::host
