// The Windows host over what Wine reports: the interfaces and routes read through the IP Helper
// API, and the stored DNS servers written to and read back from the registry by interface GUID.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/windows/windows_host.h"

namespace halvik::platform {
namespace {

base::IPAddr ip(const char* s) { return *base::IPAddr::Parse(s); }

TEST(WindowsHost, ReadsInterfacesAndRoutes) {
  WindowsHost h;
  auto ads = h.adapters();
  ASSERT_TRUE(ads.ok()) << ads.error().text();
  ASSERT_FALSE(ads->empty());
  bool loopback = false;
  for (const Adapter& a : *ads) {
    SCOPED_TRACE(a.name);
    EXPECT_NE(a.luid, 0u);
    loopback = loopback || a.type == IF_TYPE_SOFTWARE_LOOPBACK;
    auto byName = h.adapterByName(a.name);
    ASSERT_TRUE(byName.ok()) << byName.error().text();
    EXPECT_EQ(byName->luid, a.luid);
  }
  EXPECT_TRUE(loopback) << "no loopback interface among " << ads->size();
  EXPECT_FALSE(h.adapterByName("no such adapter").ok());
  auto v4 = h.routes(Family::V4);
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  EXPECT_FALSE(v4->empty());
}

TEST(WindowsHost, StoredDNSRoundTripsThroughTheRegistry) {
  WindowsHost h;
  auto ads = h.adapters();
  ASSERT_TRUE(ads.ok() && !ads->empty());
  const Adapter& a = ads->front();
  const std::string key = h.settingsKey(a.luid);
  ASSERT_EQ(key.size(), 38u) << key;  // {8-4-4-4-12}
  struct step {
    Family family;
    std::vector<base::IPAddr> servers;
    std::optional<std::string> want;
  };
  const step steps[] = {
      {Family::V4, {ip("1.1.1.1"), ip("9.9.9.9")}, "1.1.1.1,9.9.9.9"},
      {Family::V6, {ip("2001:db8::1")}, "2001:db8::1"},
      {Family::V4, {}, std::nullopt},  // a DHCP interface again: no static servers
      {Family::V6, {}, std::nullopt},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.want.value_or("(none)"));
    // The test makes the interface's parameter key where Wine has none.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(s.family, key).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_FALSE(h.writeStoredDNS(key, s.family, s.servers));
    EXPECT_EQ(h.nameServer(a.luid, s.family), s.want);
  }
  EXPECT_TRUE(h.writeStoredDNS("{00000000-0000-0000-0000-000000000000}", Family::V4, {ip("1.1.1.1")}))
      << "an interface without a parameter key";
}

}  // namespace
}  // namespace halvik::platform
