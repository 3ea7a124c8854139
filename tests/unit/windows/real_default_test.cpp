// The default route choice over the routes Wine reports, with made-up rivals added before or
// after them: the choice goes by route metric plus interface metric, the first of equals, on
// connected interfaces other than the excluded one. Wine 8 has no InitializeIpInterfaceEntry, so
// the interface entries (connected, metric) are the test's: Wine's interfaces are connected with
// the metric the case gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/net_state.h"
#include "platform/windows/windows_host.h"

namespace halvik::platform {
namespace {

class rivalsHost : public WindowsHost {
 public:
  struct rival {
    Luid luid;
    uint32_t routeMetric, ifMetric;
    bool connected, first;
  };
  std::vector<rival> rivals;
  uint32_t wineIfMetric = 0;

  base::Result<std::vector<Route>> routes(Family family) override {
    auto table = WindowsHost::routes(family);
    if (!table) return table;
    std::vector<Route> out;
    for (const rival& r : rivals)
      if (r.first) out.push_back(routeOf(r));
    out.insert(out.end(), table->begin(), table->end());
    for (const rival& r : rivals)
      if (!r.first) out.push_back(routeOf(r));
    return out;
  }
  base::Result<IpInterface> ipInterface(Luid luid, Family) override {
    for (const rival& r : rivals)
      if (r.luid == luid) return IpInterface{r.connected, r.ifMetric};
    return IpInterface{true, wineIfMetric};
  }

 private:
  static Route routeOf(const rival& r) {
    return Route{*base::IPPrefix::Parse("0.0.0.0/0"), r.luid, static_cast<uint32_t>(r.luid & 0xffff),
                 Gateway{*base::IPAddr::Parse("192.0.2.1")}, r.routeMetric};
  }
};

TEST(RealDefault, ChoosesAmongWineRoutesByTheSumOfMetrics) {
  rivalsHost plain;
  auto table = plain.routes(Family::V4);
  ASSERT_TRUE(table.ok()) << table.error().text();
  auto best = host::realDefault(plain, Family::V4, 0);
  if (!best) GTEST_SKIP() << "Wine reports no IPv4 default route here";
  // Wine's best is one of its default routes, with the smallest route metric of them.
  uint32_t routeMetric = UINT32_MAX, smallest = UINT32_MAX;
  for (const Route& r : *table) {
    if (r.dest.len() != 0) continue;
    smallest = std::min(smallest, r.metric);
    if (r.luid == best->luid && r.index == best->index && r.gateway == best->gateway)
      routeMetric = std::min(routeMetric, r.metric);
  }
  ASSERT_NE(routeMetric, UINT32_MAX) << "the choice is not among Wine's default routes";
  EXPECT_EQ(routeMetric, smallest);
  constexpr uint32_t kIf = 10;  // Wine's interfaces' metric in the cases
  const uint32_t cost = routeMetric + kIf;
  SCOPED_TRACE("Wine's best route metric " + std::to_string(routeMetric));

  constexpr Luid kRival = 0x7100000000001234, kOther = 0x7100000000005678;
  struct Case {
    const char* name;
    std::vector<rivalsHost::rival> rivals;
    Luid excluded;
    Luid want;  // 0: Wine's best
  };
  const Case cases[] = {
      {"cheaper rival after", {{kRival, 0, cost - 1, true, false}}, 0, kRival},
      {"equal rival after: the first stays", {{kRival, cost, 0, true, false}}, 0, 0},
      {"equal rival before: it is first", {{kRival, 0, cost, true, true}}, 0, kRival},
      {"smaller route metric but dearer in sum", {{kRival, 0, cost + 1, true, true}}, 0, 0},
      {"cheaper rival disconnected", {{kRival, 0, 0, false, true}}, 0, 0},
      {"cheaper rival excluded", {{kRival, 0, 0, true, true}}, kRival, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rivalsHost h;
    h.rivals = c.rivals;
    h.wineIfMetric = kIf;
    auto got = host::realDefault(h, Family::V4, c.excluded);
    if (!got) {
      ADD_FAILURE() << "no default route";
      continue;
    }
    EXPECT_EQ(got->luid, c.want == 0 ? best->luid : c.want);
  }
  // With Wine's best excluded, a rival listed first with the smallest route metric but the
  // dearest sum is passed over.
  rivalsHost h;
  h.rivals = {{kOther, 0, cost + 5, true, true}, {kRival, cost, 1, true, false}};
  h.wineIfMetric = kIf;
  auto got = host::realDefault(h, Family::V4, best->luid);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->luid, kOther);
}

}  // namespace
}  // namespace halvik::platform
