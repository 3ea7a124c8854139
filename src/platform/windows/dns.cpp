#include <fmt/format.h>

#include <mutex>

#include "platform/windows/win_error.h"
#include "platform/windows/windows_host.h"

namespace halvik::platform {

namespace {

// SetInterfaceDnsSettings and its record (Windows 10 2004 and later; not in mingw's headers).
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIPv6 = 0x0001;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;
using SetInterfaceDnsSettingsFunc = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

SetInterfaceDnsSettingsFunc setInterfaceDnsSettings() {
  static const SetInterfaceDnsSettingsFunc f = [] {
    HMODULE lib = GetModuleHandleW(L"iphlpapi.dll");
    if (!lib) lib = LoadLibraryW(L"iphlpapi.dll");
    return lib ? reinterpret_cast<SetInterfaceDnsSettingsFunc>(
                     reinterpret_cast<void*>(GetProcAddress(lib, "SetInterfaceDnsSettings")))
               : nullptr;
  }();
  return f;
}

base::Result<GUID> guidOf(Luid luid) {
  NET_LUID l;
  l.Value = luid;
  GUID g;
  if (DWORD rc = ConvertInterfaceLuidToGuid(&l, &g); rc != NO_ERROR)
    return ipHelperError(rc, "ConvertInterfaceLuidToGuid");
  return g;
}

std::string joined(const std::vector<base::IPAddr>& servers) {
  std::string s;
  for (const auto& a : servers) {
    if (!s.empty()) s += ',';
    s += a.String();
  }
  return s;
}

// A registry key closed on every way out.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

base::Error writeNameServer(Family family, const std::string& guid, const std::string& value) {
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, guid).c_str(), 0, KEY_SET_VALUE, &k.h);
  if (rc != ERROR_SUCCESS) return ipHelperError(static_cast<DWORD>(rc), "open registry key");
  if (value.empty()) {
    rc = RegDeleteValueW(k.h, L"NameServer");
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    std::wstring w = widen(value);
    rc = RegSetValueExW(k.h, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }
  if (rc != ERROR_SUCCESS) return winError(static_cast<DWORD>(rc), "write NameServer");
  return {};
}

// Tells the DNS client service that its parameters changed; best effort.
void dnsClientReread() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return;
  SC_HANDLE svc = OpenServiceW(scm, L"Dnscache", SERVICE_PAUSE_CONTINUE);
  if (svc) {
    SERVICE_STATUS st;
    ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &st);
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
}

}  // namespace

std::string guidText(const GUID& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                     g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::wstring interfaceKeyPath(Family family, const std::string& guid) {
  const char* base = family == Family::V4
                         ? "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
                         : "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";
  return widen(base + guid);
}

base::Error WindowsHost::setDNS(Luid luid, Family family, const std::vector<base::IPAddr>& servers,
                                SearchList search) {
  auto guid = guidOf(luid);
  if (!guid) return guid.error();
  std::wstring names = widen(joined(servers));
  if (auto set = setInterfaceDnsSettings()) {
    DnsInterfaceSettings s{};
    s.Version = kDnsSettingsVersion1;
    s.Flags = kDnsSettingNameServer | (family == Family::V6 ? kDnsSettingIPv6 : 0);
    s.NameServer = names.data();
    std::wstring none;
    if (search == SearchList::Clear) {
      s.Flags |= kDnsSettingSearchList;
      s.SearchList = none.data();
    }
    return ipHelperError(set(*guid, &s), "SetInterfaceDnsSettings");
  }
  // Older systems: the same values in the registry, then the DNS client rereads them.
  const std::string key = guidText(*guid);
  if (base::Error err = writeNameServer(family, key, joined(servers))) return err;
  if (search == SearchList::Clear && family == Family::V4) {
    Key k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, key).c_str(), 0, KEY_SET_VALUE, &k.h) == ERROR_SUCCESS)
      RegDeleteValueW(k.h, L"SearchList");
  }
  dnsClientReread();
  return {};
}

std::optional<std::string> WindowsHost::nameServer(Luid luid, Family family) {
  auto guid = guidOf(luid);
  if (!guid) return std::nullopt;
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaceKeyPath(family, guidText(*guid)).c_str(), 0,
                    KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k.h, L"NameServer", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return std::nullopt;
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  if (RegQueryValueExW(k.h, L"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(w.data()), &got) != ERROR_SUCCESS)
    return std::nullopt;
  w.resize(wcsnlen(w.c_str(), w.size()));
  return narrow(w);
}

std::string WindowsHost::settingsKey(Luid luid) {
  auto guid = guidOf(luid);
  return guid ? guidText(*guid) : std::string();
}

base::Error WindowsHost::writeStoredDNS(const std::string& key, Family family,
                                        const std::vector<base::IPAddr>& servers) {
  if (base::Error err = writeNameServer(family, key, joined(servers))) return err;
  dnsClientReread();
  return {};
}

void WindowsHost::flushDNS() {
  static HMODULE lib = LoadLibraryW(L"dnsapi.dll");
  if (!lib) return;
  auto flush = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "DnsFlushResolverCache")));
  if (flush) flush();
}

}  // namespace halvik::platform
