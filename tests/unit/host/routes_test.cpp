// Route choice, refresh, direct routes, protect and netType on the fake host.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "split/iran.h"
#include "transport/transport.h"

namespace halvik::host {
namespace {

using platform::kIfTypeEthernet;
using platform::kIfTypeWifi;

// Checks how the real default route is chosen and what follows from it: the bind index, the direct
// routes, socket protection and the reported network type. Most tests change the fake host's
// interfaces or routes and then call refresh, which returns true only if something changed. The
// global bindIndex links the parts: up and refresh set it, down clears it, and protect uses it,
// looking the route up itself while it is 0. Failures are injected by a callback that gets the
// operation's name and returns an error or none.
TEST_F(HostTest, RealDefaultPicksSmallestRouteAndInterfaceMetric) {
  struct Route {
    Luid luid;
    uint32_t routeMetric, ifMetric;
    bool connected;
  };
  struct Case {
    const char* name;
    std::vector<Route> routes;  // in table order
    Luid excluded;
    Luid want;  // 0: none
  };
  // The cost of a route is its own metric plus the interface's. In the first case that is 25+10=35
  // against 0+40=40, so 1 wins; in the second 25+30=55 against 10+40=50, so 2 wins. In the
  // wrapping case 0xFFFFFFFF+2 becomes 1 and beats 5, while a cost of exactly 0xFFFFFFFF loses
  // even with no rival.
  const Case cases[] = {
      {"wired cheaper by sum", {{1, 25, 10, true}, {2, 0, 40, true}}, 0, 1},
      {"wireless cheaper by sum", {{1, 25, 30, true}, {2, 10, 40, true}}, 0, 2},
      {"tie goes to the first listed", {{2, 10, 5, true}, {1, 5, 10, true}}, 0, 2},
      {"disconnected interface ignored", {{1, 0, 0, false}, {2, 50, 50, true}}, 0, 2},
      {"excluded interface ignored", {{1, 0, 0, true}, {2, 50, 50, true}}, 1, 2},
      {"only disconnected", {{1, 0, 0, false}}, 0, 0},
      {"cost of all ones never chosen", {{1, 0xFFFFFFFF, 0, true}}, 0, 0},
      {"sum wraps as unsigned 32-bit", {{1, 0xFFFFFFFF, 2, true}, {2, 5, 0, true}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<platform::FakeHost>();
    for (const Route& r : c.routes) {
      platform::FakeHost::Interface i;
      i.luid = r.luid;
      // The index follows from the LUID, which lets the check below expect want + 10.
      i.index = static_cast<uint32_t>(r.luid) + 10;
      i.metric[0] = r.ifMetric;
      i.connected[0] = r.connected;
      h->addInterface(i);
      h->addRouteEntry(Family::V4, {pfx("0.0.0.0/0"), r.luid, i.index, gw("10.0.0.1"), r.routeMetric});
    }
    // A more specific route is never a default route.
    h->addRouteEntry(Family::V4, {pfx("10.0.0.0/8"), c.routes[0].luid, 0, gw("10.0.0.1"), 0});
    // If the /8 route counted, it would spoil the second case: on interface 1 it costs 0+30=30,
    // less than the 50 of the expected route.
    auto got = realDefault(*h, Family::V4, c.excluded);
    EXPECT_EQ(got ? got->luid : 0, c.want);
    if (got) EXPECT_EQ(got->index, c.want + 10);
  }
}

TEST_F(HostTest, RealDefaultSkipsInterfacesWhoseEntryCannotBeReadAndFailedTables) {
  addWired();
  // The wired route is present and connected, so an empty result can come only from the injected
  // failure.
  host_->setFailure([](std::string_view op) {
    return op == "ipInterface" ? base::New("entry") : base::Error();
  });
  EXPECT_FALSE(realDefault(*host_, Family::V4, 0));
  host_->setFailure([](std::string_view op) {
    return op == "routes" ? base::New("table") : base::Error();
  });
  EXPECT_FALSE(realDefault(*host_, Family::V4, 0));
}

TEST_F(HostTest, FirstRefreshReportsNoChangeAndSetsBindIndex) {
  addWired();
  auto net = mustUp(false);
  EXPECT_EQ(bindIndex.load(), kWiredIndex);
  // up has already recorded the wired route, so a refresh over the same table has nothing new to
  // report.
  EXPECT_FALSE(net->refresh());
  EXPECT_EQ(bindIndex.load(), kWiredIndex);
}

TEST_F(HostTest, RefreshIgnoresTheTunnelsDefaultRouteButProtectDoesNot) {
  // The tunnel adapter's own default route is the only one.
  host_->addRouteEntry(Family::V4, {pfx("0.0.0.0/0"), kTun, kTunIndex, gw("0.0.0.0"), 0});
  auto net = mustUp(false);
  EXPECT_EQ(bindIndex.load(), 0u);
  net->down();
  // down has set bindIndex back to 0, so protect searches the table itself, and it does so without
  // excluding the tunnel.
  ASSERT_FALSE(protect(*host_, 7));
  ASSERT_EQ(host_->binds().size(), 1u);
  EXPECT_EQ(host_->binds()[0].index, kTunIndex);
}

TEST_F(HostTest, IPv6OnlyDefaultGivesTheBindIndex) {
  addNet(kWifi, kWifiIndex, kIfTypeWifi, "", "fe80::1%13");
  auto net = mustUp(false);
  // With no IPv4 default route the index comes from the IPv6 one.
  EXPECT_EQ(bindIndex.load(), kWifiIndex);
  EXPECT_EQ(netType(*host_), "wifi");
}

TEST_F(HostTest, UnplugAndReplugMovesDirectRoutesToTheNewGateway) {
  addWired();
  auto net = mustUp(true);
  const auto v4 = split::Iran(false), v6 = split::Iran(true);
  auto view = net->view();
  ASSERT_EQ(view.sets.size(), 1u);  // no IPv6 default, no IPv6 set
  EXPECT_EQ(view.sets[0].second.added.size(), v4.size());
  EXPECT_TRUE(host_->hasRoute(Family::V4, kWired, v4.front()));
  EXPECT_TRUE(stateExists());

  // Unplugged: the interface and its routes are gone.
  host_->removeInterface(kWired);
  // Dropping the lines of the first up lets the count of the "direct:" summary further down see
  // only the routes added after replugging.
  clearLog();
  EXPECT_TRUE(net->refresh());
  EXPECT_EQ(bindIndex.load(), 0u);
  EXPECT_TRUE(net->view().sets.empty());
  // Routes that went with the interface are deleted silently.
  EXPECT_EQ(logCount("delete direct route"), 0);
  // Having no default route is a remembered state too, so a second look at the same empty table is
  // not a change.
  EXPECT_FALSE(net->refresh());

  // Plugged in again, on another network.
  addNet(kWired, kWiredIndex, kIfTypeEthernet, "10.1.0.1", "");
  EXPECT_TRUE(net->refresh());
  EXPECT_EQ(bindIndex.load(), kWiredIndex);
  view = net->view();
  ASSERT_EQ(view.sets.size(), 1u);
  EXPECT_EQ(view.sets[0].second.via.gateway, gw("10.1.0.1"));
  EXPECT_EQ(view.sets[0].second.added.size(), v4.size());
  // hasRoute takes no gateway, so the table is searched to see where the last prefix of the list
  // really goes.
  bool throughNew = false;
  for (const auto& r : host_->routeTable(Family::V4))
    if (r.dest == v4.back()) throughNew = r.gateway == gw("10.1.0.1");
  EXPECT_TRUE(throughNew);
  EXPECT_EQ(logCount("direct: " + std::to_string(v4.size()) + " Iranian routes via interface 12 (0 failed)"), 1);

  net->down();
  EXPECT_FALSE(host_->hasRoute(Family::V4, kWired, v4.back()));
  EXPECT_FALSE(stateExists());
  (void)v6;
}

TEST_F(HostTest, GatewayChangeOnTheSameInterfaceReplacesTheSet) {
  addNet(kWired, kWiredIndex, kIfTypeEthernet, "192.168.1.1", "fe80::1%12");
  auto net = mustUp(true);
  ASSERT_EQ(net->view().sets.size(), 2u);
  EXPECT_FALSE(net->refresh());
  // Comparing the log's length also catches a set that was removed and added again, which would
  // leave the table looking the same.
  const auto before = host_->routeLog().size();
  EXPECT_FALSE(net->refresh());
  EXPECT_EQ(host_->routeLog().size(), before) << "an unchanged route must keep its set";

  // The IPv6 default route's next hop changes.
  host_->removeInterface(kWired);
  addNet(kWired, kWiredIndex, kIfTypeEthernet, "192.168.1.1", "fe80::2%12");
  EXPECT_TRUE(net->refresh());
  auto view = net->view();
  ASSERT_EQ(view.sets.size(), 2u);
  EXPECT_EQ(view.sets[1].first, Family::V6);
  EXPECT_EQ(view.sets[1].second.via.gateway, gw("fe80::2%12"));
  net->down();
}

TEST_F(HostTest, PreexistingDirectRoutesAreNotAddedAndSurviveDown) {
  addWired();
  const auto v4 = split::Iran(false);
  // This is exactly the route up would add: same prefix, interface and gateway. It must stay out
  // of the added list, because down has to leave it in place.
  host_->addRouteEntry(Family::V4, {v4[3], kWired, kWiredIndex, gw("192.168.1.1"), 0});
  auto net = mustUp(true);
  auto view = net->view();
  ASSERT_EQ(view.sets.size(), 1u);
  EXPECT_EQ(view.sets[0].second.added.size(), v4.size() - 1);
  for (const auto& p : view.sets[0].second.added) EXPECT_NE(p, v4[3]);
  net->down();
  EXPECT_TRUE(host_->hasRoute(Family::V4, kWired, v4[3]));
  EXPECT_FALSE(host_->hasRoute(Family::V4, kWired, v4[4]));
}

TEST_F(HostTest, DirectRouteFailuresAreCountedAndOnlyTheFirstLogged) {
  addWired();
  const auto v4 = split::Iran(false);
  int calls = 0;
  host_->setFailure([&](std::string_view op) {
    // The counter moves only on addRoute, since && stops at any other operation. Calls 5, 6 and 7
    // fail, which are v4[0], v4[1] and v4[2].
    if (op == "addRoute" && ++calls > 4 && calls <= 7) return base::New("no room");
    return base::Error();
  });
  auto net = mustUp(true);
  // The first four calls are the tunnel's routes; calls 5 to 7 are the first three prefixes.
  EXPECT_EQ(logCount("direct route " + v4[0].String() + " via 192.168.1.1: no room"), 1);
  // The trailing space keeps the "direct: " summary line out of this count.
  EXPECT_EQ(logCount("direct route "), 1);
  EXPECT_EQ(logCount("direct: " + std::to_string(v4.size() - 3) +
                     " Iranian routes via interface 12 (3 failed)"),
            1);
  host_->setFailure([](std::string_view op) {
    return op == "deleteRoute" ? base::New("busy") : base::Error();
  });
  net->down();
  // The first three prefixes never got in, so v4[3] is the first route that down has to delete.
  EXPECT_EQ(logCount("delete direct route " + v4[3].String() + ": busy"), 1);
}

TEST_F(HostTest, ProtectBindsToTheKnownIndexOrTheRealDefault) {
  // No default route at all.
  auto err = protect(*host_, 5);
  EXPECT_EQ(err.text(), "no default route");
  EXPECT_TRUE(host_->binds().empty());

  // IPv6 only, bindIndex unknown: the route is looked up.
  addNet(kWifi, kWifiIndex, kIfTypeWifi, "", "fe80::1%13");
  ASSERT_FALSE(protect(*host_, 5));
  // A known bindIndex wins over the table.
  bindIndex.store(42);
  ASSERT_FALSE(protect(*host_, 6));
  auto binds = host_->binds();
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].socket, 5u);
  EXPECT_EQ(binds[0].index, kWifiIndex);
  EXPECT_EQ(binds[1].index, 42u);

  // One of the two options suffices; both failing fails with the IPv4 error.
  host_->setFailure([](std::string_view op) {
    return op == "bindSocket6" ? base::New("v6 refused") : base::Error();
  });
  EXPECT_FALSE(protect(*host_, 7));
  host_->setFailure([](std::string_view op) {
    // Every operation fails here, not just the two binds. That does not disturb the check, because
    // the known bindIndex makes a route lookup unnecessary.
    return base::New(op == "bindSocket" ? "v4 refused" : "v6 refused");
  });
  EXPECT_EQ(protect(*host_, 8).text(), "bind to interface 42: v4 refused");
}

TEST_F(HostTest, InstalledProtectIsTheTransportHook) {
  addWired();
  installProtect(host_);
  ASSERT_TRUE(transport::Protect);
  EXPECT_FALSE(transport::Protect(9));
  ASSERT_EQ(host_->binds().size(), 1u);
  // up was not called, so bindIndex is still 0 and the hook had to find the wired interface by
  // lookup.
  EXPECT_EQ(host_->binds()[0].index, kWiredIndex);
  // The hook is global and would otherwise stay installed for the tests that run after this one.
  transport::Protect = nullptr;
}

TEST_F(HostTest, NetTypeNamesTheDefaultInterfaceKind) {
  struct Case {
    const char* name;
    uint32_t type;
    bool fail;
    const char* want;
  };
  const Case cases[] = {
      {"ethernet", kIfTypeEthernet, false, "ethernet"},
      {"wifi", kIfTypeWifi, false, "wifi"},
      {"mobile broadband", 243, false, "other"},
      {"entry unreadable", kIfTypeEthernet, true, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<platform::FakeHost>();
    // Without a default route the answer is "none". An interface whose type is unknown or
    // unreadable still has a route, so it gives "other" instead.
    EXPECT_EQ(netType(*h), "none");
    platform::FakeHost::Interface i;
    i.luid = 1;
    i.index = 5;
    i.type = c.type;
    h->addInterface(i);
    h->addRouteEntry(Family::V4, {pfx("0.0.0.0/0"), 1, 5, gw("10.0.0.1"), 0});
    if (c.fail) h->setFailure([](std::string_view op) {
      return op == "ifType" ? base::New("gone") : base::Error();
    });
    EXPECT_EQ(netType(*h), c.want);
  }
}

}  // namespace
}  // namespace halvik::host
