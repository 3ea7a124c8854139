// DNS takeover and restore on the fake host.
#include <gtest/gtest.h>

#include "host/dns.h"
#include "host_fixture.h"

namespace halvik::host {
namespace {

using platform::kIfTypeEthernet;

std::vector<base::IPAddr> ips(std::initializer_list<std::string_view> list) {
  std::vector<base::IPAddr> out;
  for (auto s : list) out.push_back(ip(s));
  return out;
}

TEST(NameServerTest, ParsesTheAddressesInOrder) {
  struct Case {
    const char* text;
    std::vector<base::IPAddr> want;
  };
  const Case cases[] = {
      {"8.8.8.8,8.8.4.4", ips({"8.8.8.8", "8.8.4.4"})},
      {"8.8.8.8 8.8.4.4", ips({"8.8.8.8", "8.8.4.4"})},
      {" 1.1.1.1, ,9.9.9.9  8.8.8.8,", ips({"1.1.1.1", "9.9.9.9", "8.8.8.8"})},
      {"1.1.1.1,dns.example,2001:db8::53", ips({"1.1.1.1", "2001:db8::53"})},
      {"fe80::1%5,10.0.0.300,10.0.0.3", ips({"10.0.0.3"})},
      {"", {}},
      {", ,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseNameServer(c.text), c.want);
  }
}

TEST_F(HostTest, TakeoverSavesStaticServersAndDownPutsThemBack) {
  addWired();
  addNet(kWifi, kWifiIndex, platform::kIfTypeWifi, "", "");
  const std::string wiredKey = host_->settingsKey(kWired), wifiKey = host_->settingsKey(kWifi);
  host_->setStored(wiredKey, Family::V4, "8.8.8.8,8.8.4.4");
  host_->setStored(wiredKey, Family::V6, "2001:4860:4860::8888");
  // The wireless interface takes its servers from DHCP: no stored value.
  auto net = mustUp(false);

  auto view = net->view();
  ASSERT_EQ(view.dns.size(), 2u);
  EXPECT_EQ(view.dns[0].first, kWired);
  EXPECT_EQ(view.dns[0].second.v4, ips({"8.8.8.8", "8.8.4.4"}));
  EXPECT_EQ(view.dns[0].second.v6, ips({"2001:4860:4860::8888"}));
  EXPECT_TRUE(view.dns[1].second.v4.empty());
  EXPECT_TRUE(view.dns[1].second.v6.empty());
  for (Luid l : {kWired, kWifi}) {
    auto i = host_->findInterface(l);
    EXPECT_EQ(i->dns[0], ips({"1.1.1.1"}));
    EXPECT_EQ(i->dns[1], ips({"2606:4700:4700::1111"}));
    // Other interfaces keep their own search lists.
    EXPECT_FALSE(i->searchCleared[0] || i->searchCleared[1]);
  }
  EXPECT_GE(host_->flushes(), 1);

  const int flushes = host_->flushes();
  net->down();
  EXPECT_EQ(host_->stored(wiredKey, Family::V4), "8.8.8.8,8.8.4.4");
  EXPECT_EQ(host_->stored(wiredKey, Family::V6), "2001:4860:4860::8888");
  EXPECT_FALSE(host_->stored(wifiKey, Family::V4));
  EXPECT_FALSE(host_->stored(wifiKey, Family::V6));
  EXPECT_TRUE(host_->findInterface(kWifi)->dns[0].empty());
  EXPECT_GT(host_->flushes(), flushes);
  EXPECT_EQ(logCount("restore dns"), 0);
}

TEST_F(HostTest, TunnelLoopbackAndDownInterfacesAreNeverChanged) {
  addWired();
  platform::FakeHost::Interface off;
  off.luid = 7;
  off.index = 17;
  off.up = false;
  host_->addInterface(off);
  auto net = mustUp(false);
  auto view = net->view();
  ASSERT_EQ(view.dns.size(), 1u);
  EXPECT_EQ(view.dns[0].first, kWired);
  EXPECT_TRUE(host_->findInterface(kLoop)->dns[0].empty());
  EXPECT_TRUE(host_->findInterface(7)->dns[0].empty());
  // The tunnel has its own servers from up, with the search list cleared, and is not saved.
  EXPECT_TRUE(host_->findInterface(kTun)->searchCleared[0]);

  // An interface that comes up later is taken over at the next refresh, once.
  host_->update(7, [](auto& i) { i.up = true; });
  net->refresh();
  EXPECT_EQ(host_->findInterface(7)->dns[0], ips({"1.1.1.1"}));
  EXPECT_EQ(net->view().dns.size(), 2u);
  host_->update(7, [](auto& i) { i.dns[0].clear(); });
  net->refresh();
  EXPECT_TRUE(host_->findInterface(7)->dns[0].empty()) << "a taken-over interface is not changed again";
  net->down();
}

TEST_F(HostTest, AdapterListingFailureLogsOnceAndChangesNothing) {
  addWired();
  auto net = std::make_shared<netState>(host_, statePath_, kTun, false);
  host_->setFailure([](std::string_view op) {
    return op == "adapters" ? base::New("listing refused") : base::Error();
  });
  clearLog();
  net->refresh();
  EXPECT_EQ(logLines(), std::vector<std::string>{"dns: listing refused"});
  EXPECT_TRUE(host_->findInterface(kWired)->dns[0].empty());
  EXPECT_EQ(host_->flushes(), 0);
}

TEST_F(HostTest, FailedSetIsLoggedAndStillUndone) {
  addWired();
  host_->setStored(host_->settingsKey(kWired), Family::V4, "9.9.9.9");
  int calls = 0;
  host_->setFailure([&](std::string_view op) {
    // The tunnel's two, then the wired interface's IPv6 setting fails.
    return op == "setDNS" && ++calls == 4 ? base::New("v6 refused") : base::Error();
  });
  auto net = mustUp(false);
  EXPECT_EQ(logCount("dns on interface 12: <nil> / v6 refused"), 1);
  ASSERT_EQ(net->view().dns.size(), 1u);
  net->down();
  EXPECT_EQ(host_->stored(host_->settingsKey(kWired), Family::V4), "9.9.9.9");
}

TEST_F(HostTest, RestoreFailureOtherThanGoneIsLoggedPerFamily) {
  addWired();
  auto net = mustUp(false);
  host_->setFailure([](std::string_view op) {
    return op == "setDNS" ? base::New("access denied") : base::Error();
  });
  clearLog();
  net->down();
  EXPECT_EQ(logCount("restore dns: access denied"), 2);
}

// An adapter unplugged while the tunnel is up keeps its stored settings; its saved servers
// must reach them so that it does not come back with the tunnel's servers.
TEST_F(HostTest, UnpluggedInterfaceGetsItsServersBackInItsStoredSettings) {
  addWired();
  const std::string key = host_->settingsKey(kWired);
  host_->setStored(key, Family::V4, "8.8.8.8 8.8.4.4");
  auto net = mustUp(false);
  EXPECT_EQ(host_->stored(key, Family::V4), "1.1.1.1");
  EXPECT_EQ(host_->stored(key, Family::V6), "2606:4700:4700::1111");
  host_->removeInterface(kWired);
  clearLog();
  net->down();
  EXPECT_EQ(logCount("restore dns"), 0) << "a gone interface produces no log line";
  EXPECT_EQ(host_->stored(key, Family::V4), "8.8.8.8,8.8.4.4");
  EXPECT_FALSE(host_->stored(key, Family::V6));

  // Plugged back in, it has its own servers again.
  addWired();
  EXPECT_EQ(staticDNS(*host_, kWired, Family::V4), ips({"8.8.8.8", "8.8.4.4"}));
}

}  // namespace
}  // namespace halvik::host
