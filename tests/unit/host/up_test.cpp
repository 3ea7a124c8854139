// up and down on the fake host: the tunnel adapter's settings, its errors and what down undoes.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "split/iran.h"

namespace halvik::host {
namespace {

TEST_F(HostTest, UpConfiguresTheTunnelAdapter) {
  addWired();
  auto net = mustUp(false);
  auto tun = host_->findInterface(kTun);
  ASSERT_TRUE(tun);
  EXPECT_TRUE(tun->tuned[0]);
  EXPECT_TRUE(tun->tuned[1]);
  EXPECT_EQ(tun->addrs, (std::vector<base::IPPrefix>{pfx("10.111.0.2/24"), pfx("fd3a:71c4:9e20::2/64")}));
  EXPECT_EQ(host_->routeLog(),
            (std::vector<std::string>{"+0.0.0.0/1", "+128.0.0.0/1", "+::/1", "+8000::/1"}));
  for (const auto& r : host_->routeTable(Family::V6))
    if (r.luid == kTun) EXPECT_EQ(r.gateway, gw("::"));
  EXPECT_EQ(tun->dns[0], std::vector<base::IPAddr>{ip("1.1.1.1")});
  EXPECT_EQ(tun->dns[1], std::vector<base::IPAddr>{ip("2606:4700:4700::1111")});
  EXPECT_TRUE(tun->searchCleared[0] && tun->searchCleared[1]);
}

TEST_F(HostTest, UpErrorsCarryTheirStepAndTheStateSoFar) {
  struct Case {
    const char* op;
    int failAt;  // the call of op that fails (1 = the first)
    const char* want;
  };
  const Case cases[] = {
      {"ipInterface", 1, "entry refused"},
      {"tuneTunnel", 1, "adapter 2: entry refused"},
      {"tuneTunnel", 2, "adapter 23: entry refused"},
      {"setAddresses", 1, "addresses: entry refused"},
      {"addRoute", 3, "routes: entry refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.failAt));
    auto h = std::make_shared<platform::FakeHost>();
    platform::FakeHost::Interface tun;
    tun.luid = kTun;
    tun.name = kTunName;
    h->addInterface(tun);
    int calls = 0;
    h->setFailure([&](std::string_view op) {
      return op == c.op && ++calls == c.failAt ? base::New("entry refused") : base::Error();
    });
    UpResult r = up(h, statePath_, kTunName, false);
    EXPECT_EQ(r.err.text(), c.want);
    ASSERT_NE(r.net, nullptr);
    EXPECT_EQ(r.net->tun(), kTun);
    if (std::string_view(c.op) == "addRoute")
      EXPECT_EQ(h->routeLog(), (std::vector<std::string>{"+0.0.0.0/1", "+128.0.0.0/1"}));
    down(r.net);
  }
  // An adapter that is not there gives no state to undo.
  UpResult r = up(host_, statePath_, "missing", true);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.net, nullptr);
  down(r.net);
}

TEST_F(HostTest, TunnelDnsFailuresDoNotFailUp) {
  host_->setFailure([](std::string_view op) {
    return op == "setDNS" ? base::New("dns refused") : base::Error();
  });
  UpResult r = up(host_, statePath_, kTunName, false);
  EXPECT_FALSE(r.err);
}

TEST_F(HostTest, NothingToUndoLeavesNoStateFile) {
  // iranDirect off and no other interface up: only the tunnel and the loopback exist.
  auto net = mustUp(false);
  EXPECT_FALSE(net->refresh());
  EXPECT_FALSE(stateExists());
  // With iranDirect on but no default route there is nothing either.
  auto net2 = std::make_shared<netState>(host_, statePath_, kTun, true);
  EXPECT_FALSE(net2->refresh());
  EXPECT_FALSE(stateExists());
}

TEST_F(HostTest, DownUndoesDirectRoutesAndDnsAndRemovesTheStateFile) {
  addNet(kWired, kWiredIndex, platform::kIfTypeEthernet, "192.168.1.1", "fe80::1%12");
  host_->setStored(host_->settingsKey(kWired), Family::V4, "8.8.8.8,8.8.4.4");
  const auto before4 = host_->routeTable(Family::V4).size();
  auto net = mustUp(true);
  EXPECT_TRUE(stateExists());
  EXPECT_EQ(bindIndex.load(), kWiredIndex);
  net->down();
  EXPECT_EQ(bindIndex.load(), 0u);
  EXPECT_FALSE(stateExists());
  // What is left is the machine's own routes and the tunnel's, which go with the adapter.
  EXPECT_EQ(host_->routeTable(Family::V4).size(), before4 + 2);
  EXPECT_EQ(host_->stored(host_->settingsKey(kWired), Family::V4), "8.8.8.8,8.8.4.4");
  EXPECT_FALSE(host_->stored(host_->settingsKey(kWired), Family::V6));
  auto v = net->view();
  EXPECT_TRUE(v.sets.empty());
  EXPECT_TRUE(v.dns.empty());
  EXPECT_TRUE(v.finished);
}

TEST_F(HostTest, RefreshAfterDownTouchesNothing) {
  addWired();
  auto net = mustUp(true);
  net->down();
  const auto routes = host_->routeLog();
  const int flushes = host_->flushes();
  auto wired = host_->findInterface(kWired);
  EXPECT_FALSE(net->refresh());
  EXPECT_EQ(host_->routeLog(), routes);
  EXPECT_EQ(host_->flushes(), flushes);
  EXPECT_EQ(host_->findInterface(kWired)->dns[0], wired->dns[0]);
  EXPECT_FALSE(stateExists());
  EXPECT_EQ(bindIndex.load(), 0u);
  EXPECT_TRUE(net->view().sets.empty());
  net->down();  // a second down does nothing either
  EXPECT_EQ(host_->routeLog(), routes);
}

}  // namespace
}  // namespace halvik::host
