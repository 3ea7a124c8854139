// The Windows host: interfaces, addresses and routes through the IP Helper API, the static DNS
// servers in the registry under Tcpip and Tcpip6 by interface GUID, DNS servers set with
// SetInterfaceDnsSettings where the system has it (looked up at run time) or else written into
// the registry with the DNS client told to reread them, and sockets bound with IP_UNICAST_IF and
// IPV6_UNICAST_IF.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace halvik::platform {

class WindowsHost : public Host {
 public:
  base::Result<Adapter> adapterByName(std::string_view name) override;
  base::Result<std::vector<Adapter>> adapters() override;
  base::Result<IpInterface> ipInterface(Luid luid, Family family) override;
  base::Result<uint32_t> ifType(Luid luid) override;
  base::Error tuneTunnel(Luid luid, Family family) override;
  base::Error setAddresses(Luid luid, const std::vector<base::IPPrefix>& addrs) override;
  base::Result<std::vector<Route>> routes(Family family) override;
  base::Error addRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via,
                       uint32_t metric) override;
  base::Error deleteRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via) override;
  base::Error setDNS(Luid luid, Family family, const std::vector<base::IPAddr>& servers,
                     SearchList search) override;
  std::optional<std::string> nameServer(Luid luid, Family family) override;
  std::string settingsKey(Luid luid) override;
  base::Error writeStoredDNS(const std::string& key, Family family,
                             const std::vector<base::IPAddr>& servers) override;
  void flushDNS() override;
  base::Error bindSocket(uintptr_t socket, uint32_t index) override;
};

// An IP Helper result as an error: ERROR_NOT_FOUND and ERROR_FILE_NOT_FOUND also wrap
// ErrNotFound, ERROR_OBJECT_ALREADY_EXISTS also wraps ErrExists; NO_ERROR is no error.
base::Error ipHelperError(DWORD code, const std::string& op);

// The registry key of an interface's TCP/IP parameters for a family, below HKEY_LOCAL_MACHINE.
std::wstring interfaceKeyPath(Family family, const std::string& guid);

// An interface GUID in braces with upper-case digits.
std::string guidText(const GUID& g);

SOCKADDR_INET sockaddrOf(const base::IPAddr& a, uint32_t zone = 0);
base::IPAddr addrOf(const SOCKADDR_INET& s);

}  // namespace halvik::platform
