#include "platform/windows/windows_host.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "platform/unicast_if.h"
#include "platform/windows/win_error.h"

namespace halvik::platform {

namespace {

ADDRESS_FAMILY afOf(Family f) { return f == Family::V4 ? AF_INET : AF_INET6; }

NET_LUID netLuid(Luid luid) {
  NET_LUID l;
  l.Value = luid;
  return l;
}

IP_ADDRESS_PREFIX prefixOf(const base::IPPrefix& p) {
  IP_ADDRESS_PREFIX out{};
  out.Prefix = sockaddrOf(p.Masked().addr());
  out.PrefixLength = static_cast<UINT8>(p.len());
  return out;
}

// A table that GetIpForwardTable2 and its kind allocate, freed with FreeMibTable.
template <class T>
struct MibTable {
  T* table = nullptr;
  ~MibTable() {
    if (table) FreeMibTable(table);
  }
};

}  // namespace

base::Error ipHelperError(DWORD code, const std::string& op) {
  if (code == NO_ERROR) return {};
  base::Error err = winError(code, op);
  if (code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) return base::Wrap(err.text(), {err, ErrNotFound});
  if (code == ERROR_OBJECT_ALREADY_EXISTS) return base::Wrap(err.text(), {err, ErrExists});
  return err;
}

SOCKADDR_INET sockaddrOf(const base::IPAddr& a, uint32_t zone) {
  SOCKADDR_INET s;
  std::memset(&s, 0, sizeof s);
  auto b = a.bytes16();
  if (a.is4()) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, b.data() + 12, 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, b.data(), 16);
    s.Ipv6.sin6_scope_id = zone;
  }
  return s;
}

base::IPAddr addrOf(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET) {
    const auto* p = reinterpret_cast<const uint8_t*>(&s.Ipv4.sin_addr);
    return base::IPAddr::V4(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &s.Ipv6.sin6_addr, 16);
  return base::IPAddr::V6(b);
}

base::Result<Adapter> WindowsHost::adapterByName(std::string_view name) {
  NET_LUID luid;
  DWORD rc = ConvertInterfaceAliasToLuid(widen(std::string(name)).c_str(), &luid);
  if (rc != NO_ERROR) return ipHelperError(rc, "interface " + std::string(name));
  NET_IFINDEX index = 0;
  rc = ConvertInterfaceLuidToIndex(&luid, &index);
  if (rc != NO_ERROR) return ipHelperError(rc, "interface " + std::string(name));
  // The index to LUID conversion the tunnel's steps use.
  rc = ConvertInterfaceIndexToLuid(index, &luid);
  if (rc != NO_ERROR) return ipHelperError(rc, "ConvertInterfaceIndexToLuid");
  return Adapter{luid.Value, index, kIfTypeOther, true, std::string(name)};
}

base::Result<std::vector<Adapter>> WindowsHost::adapters() {
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc != NO_ERROR) return ipHelperError(rc, "GetAdaptersAddresses");
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    Adapter ad;
    ad.luid = a->Luid.Value;
    ad.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    ad.type = a->IfType;
    ad.up = a->OperStatus == IfOperStatusUp;
    if (a->FriendlyName) ad.name = narrow(a->FriendlyName);
    out.push_back(std::move(ad));
  }
  return out;
}

base::Result<IpInterface> WindowsHost::ipInterface(Luid luid, Family family) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = afOf(family);
  row.InterfaceLuid = netLuid(luid);
  if (DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) return ipHelperError(rc, "GetIpInterfaceEntry");
  return IpInterface{row.Connected != FALSE, row.Metric};
}

base::Result<uint32_t> WindowsHost::ifType(Luid luid) {
  MIB_IF_ROW2 row;
  std::memset(&row, 0, sizeof row);
  row.InterfaceLuid = netLuid(luid);
  if (DWORD rc = GetIfEntry2(&row); rc != NO_ERROR) return ipHelperError(rc, "GetIfEntry2");
  return static_cast<uint32_t>(row.Type);
}

base::Error WindowsHost::tuneTunnel(Luid luid, Family family) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = afOf(family);
  row.InterfaceLuid = netLuid(luid);
  if (DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) return ipHelperError(rc, "GetIpInterfaceEntry");
  row.NlMtu = 1500;
  row.UseAutomaticMetric = FALSE;
  row.Metric = 0;
  if (family == Family::V6) {
    row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
    row.DadTransmits = 0;
  } else {
    // SetIpInterfaceEntry refuses an IPv4 entry with the site prefix length it read.
    row.SitePrefixLength = 0;
  }
  return ipHelperError(SetIpInterfaceEntry(&row), "SetIpInterfaceEntry");
}

base::Error WindowsHost::setAddresses(Luid luid, const std::vector<base::IPPrefix>& addrs) {
  MibTable<MIB_UNICASTIPADDRESS_TABLE> t;
  if (DWORD rc = GetUnicastIpAddressTable(AF_UNSPEC, &t.table); rc != NO_ERROR)
    return ipHelperError(rc, "GetUnicastIpAddressTable");
  for (ULONG i = 0; i < t.table->NumEntries; ++i) {
    MIB_UNICASTIPADDRESS_ROW& row = t.table->Table[i];
    if (row.InterfaceLuid.Value != luid) continue;
    if (DWORD rc = DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR && rc != ERROR_NOT_FOUND)
      return ipHelperError(rc, "DeleteUnicastIpAddressEntry");
  }
  for (const base::IPPrefix& p : addrs) {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = netLuid(luid);
    row.Address = sockaddrOf(p.addr());
    row.OnLinkPrefixLength = static_cast<UINT8>(p.len());
    row.DadState = IpDadStatePreferred;
    row.ValidLifetime = 0xffffffff;
    row.PreferredLifetime = 0xffffffff;
    if (DWORD rc = CreateUnicastIpAddressEntry(&row); rc != NO_ERROR)
      return ipHelperError(rc, "CreateUnicastIpAddressEntry " + p.String());
  }
  return {};
}

base::Result<std::vector<Route>> WindowsHost::routes(Family family) {
  MibTable<MIB_IPFORWARD_TABLE2> t;
  if (DWORD rc = GetIpForwardTable2(afOf(family), &t.table); rc != NO_ERROR)
    return ipHelperError(rc, "GetIpForwardTable2");
  std::vector<Route> out;
  out.reserve(t.table->NumEntries);
  for (ULONG i = 0; i < t.table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = t.table->Table[i];
    Route r;
    r.dest = base::IPPrefix(addrOf(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength);
    r.luid = row.InterfaceLuid.Value;
    r.index = row.InterfaceIndex;
    r.gateway.addr = addrOf(row.NextHop);
    if (row.NextHop.si_family == AF_INET6) r.gateway.zone = row.NextHop.Ipv6.sin6_scope_id;
    r.metric = row.Metric;
    out.push_back(r);
  }
  return out;
}

base::Error WindowsHost::addRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via,
                                  uint32_t metric) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = netLuid(luid);
  row.DestinationPrefix = prefixOf(dest);
  row.NextHop = sockaddrOf(via.addr, via.zone);
  row.Metric = metric;
  return ipHelperError(CreateIpForwardEntry2(&row), "CreateIpForwardEntry2");
}

base::Error WindowsHost::deleteRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = netLuid(luid);
  row.DestinationPrefix = prefixOf(dest);
  row.NextHop = sockaddrOf(via.addr, via.zone);
  if (DWORD rc = GetIpForwardEntry2(&row); rc != NO_ERROR) return ipHelperError(rc, "GetIpForwardEntry2");
  return ipHelperError(DeleteIpForwardEntry2(&row), "DeleteIpForwardEntry2");
}

base::Error WindowsHost::bindSocket(uintptr_t socket, uint32_t index) {
  const SOCKET s = static_cast<SOCKET>(socket);
  const auto v4 = ipUnicastIfValue(index), v6 = ipv6UnicastIfValue(index);
  int rc4 = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(v4.data()), 4);
  const int err4 = rc4 == 0 ? 0 : WSAGetLastError();
  int rc6 = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(v6.data()), 4);
  if (rc4 == 0 || rc6 == 0) return {};
  return winError(static_cast<DWORD>(err4));
}

std::shared_ptr<Host> NewHost(const HostOptions&) { return std::make_shared<WindowsHost>(); }

}  // namespace halvik::platform
