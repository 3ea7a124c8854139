// The Windows host over what Wine reports: the interfaces and routes read through the IP Helper
// API, the stored DNS servers written to and read back from the registry by interface GUID, and
// the DNS setter's registry path (Wine has no SetInterfaceDnsSettings) read back through the
// shared DNS code.
#include <gtest/gtest.h>

#include <windows.h>

#include "host/dns.h"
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

// Makes the interface's parameter key where Wine has none.
void makeInterfaceKey(Family family, const std::string& key) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, key).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

void writeValue(Family family, const std::string& key, const wchar_t* name, DWORD type,
                const std::wstring& text) {
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, key).c_str(), 0, KEY_SET_VALUE, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

bool hasValue(Family family, const std::string& key, const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, key).c_str(), 0, KEY_QUERY_VALUE, &k) !=
      ERROR_SUCCESS)
    return false;
  bool found = RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(k);
  return found;
}

TEST(WindowsHost, SetDNSWritesTheRegistryWhereTheSystemLacksTheCall) {
  HMODULE lib = LoadLibraryW(L"iphlpapi.dll");
  ASSERT_NE(lib, nullptr);
  if (GetProcAddress(lib, "SetInterfaceDnsSettings") != nullptr)
    GTEST_SKIP() << "this system has SetInterfaceDnsSettings: the registry path is not taken";
  WindowsHost h;
  auto ads = h.adapters();
  ASSERT_TRUE(ads.ok() && !ads->empty());
  const Adapter& a = ads->front();
  const std::string key = h.settingsKey(a.luid);
  ASSERT_FALSE(key.empty());
  for (Family f : kFamilies) makeInterfaceKey(f, key);
  struct step {
    const char* name;
    Family family;
    std::vector<base::IPAddr> servers;
    SearchList search;
    std::optional<std::string> want;
    bool searchListKept;  // of the IPv4 key, where the search list lives
  };
  const step steps[] = {
      {"two servers, search list kept", Family::V4, {ip("1.1.1.1"), ip("9.9.9.9")}, SearchList::Keep,
       "1.1.1.1,9.9.9.9", true},
      {"IPv6 server, search list cleared", Family::V6, {ip("2001:db8::53")}, SearchList::Clear,
       "2001:db8::53", true},
      {"one server, search list cleared", Family::V4, {ip("8.8.8.8")}, SearchList::Clear, "8.8.8.8",
       false},
      {"no servers: automatic again", Family::V4, {}, SearchList::Keep, std::nullopt, true},
      {"no IPv6 servers", Family::V6, {}, SearchList::Keep, std::nullopt, true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    writeValue(Family::V4, key, L"SearchList", REG_SZ, L"corp.example");
    EXPECT_FALSE(h.setDNS(a.luid, s.family, s.servers, s.search));
    EXPECT_EQ(h.nameServer(a.luid, s.family), s.want);
    EXPECT_EQ(host::staticDNS(h, a.luid, s.family), s.servers);
    EXPECT_EQ(hasValue(Family::V4, key, L"SearchList"), s.searchListKept);
  }
}

TEST(WindowsHost, StaticDNSReadsWhatTheRegistryHolds) {
  WindowsHost h;
  auto ads = h.adapters();
  ASSERT_TRUE(ads.ok() && !ads->empty());
  const Adapter& a = ads->front();
  const std::string key = h.settingsKey(a.luid);
  makeInterfaceKey(Family::V4, key);
  struct value {
    const char* name;
    DWORD type;
    std::wstring text;
    std::vector<base::IPAddr> want;
  };
  const value values[] = {
      {"commas", REG_SZ, L"1.1.1.1,9.9.9.9", {ip("1.1.1.1"), ip("9.9.9.9")}},
      {"spaces, doubled separators and a bad piece", REG_SZ, L" 8.8.8.8  bogus,,8.8.4.4 ",
       {ip("8.8.8.8"), ip("8.8.4.4")}},
      {"empty", REG_SZ, L"", {}},
      {"not a text value", REG_MULTI_SZ, L"1.1.1.1", {}},
  };
  for (const value& v : values) {
    SCOPED_TRACE(v.name);
    writeValue(Family::V4, key, L"NameServer", v.type, v.text);
    EXPECT_EQ(host::staticDNS(h, a.luid, Family::V4), v.want);
  }
  EXPECT_FALSE(h.writeStoredDNS(key, Family::V4, {}));
  EXPECT_TRUE(host::staticDNS(h, a.luid, Family::V4).empty());
}

}  // namespace
}  // namespace halvik::platform
