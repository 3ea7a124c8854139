// The host network as the tunnel's setup sees it: interfaces, addresses, routes and DNS servers,
// in the terms of the Windows IP Helper API (LUIDs, interface metrics, per-family interface
// entries). One implementation per system (linux/, windows/) and an in-memory one (fake/).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"

namespace halvik::platform {

// An interface's locally unique identifier.
using Luid = uint64_t;

// Address families, numbered as on Windows (AF_INET, AF_INET6); messages print these numbers.
enum class Family : int { V4 = 2, V6 = 23 };
inline constexpr Family kFamilies[] = {Family::V4, Family::V6};
// The index of a family in per-family arrays: 0 for IPv4, 1 for IPv6.
constexpr int slotOf(Family f) { return f == Family::V4 ? 0 : 1; }

// Interface types as Windows numbers them (IF_TYPE_*).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypeWifi = 71;

// A next hop; an IPv6 link-local one carries its scope ID as zone (0: none).
struct Gateway {
  base::IPAddr addr;
  uint32_t zone = 0;

  // The address text, with "%zone" when there is a zone: "fe80::1%12".
  std::string String() const;
  // Parses that text; the zone must be a decimal number.
  static std::optional<Gateway> Parse(std::string_view text);
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct Route {
  base::IPPrefix dest;
  Luid luid = 0;
  uint32_t index = 0;
  Gateway gateway;
  uint32_t metric = 0;
};

// One family's entry of an interface.
struct IpInterface {
  bool connected = false;
  uint32_t metric = 0;
};

struct Adapter {
  Luid luid = 0;
  uint32_t index = 0;
  uint32_t type = kIfTypeOther;
  bool up = false;  // operational status up
  std::string name;
};

// Whether setting an interface's DNS servers also sets its search list to empty.
enum class SearchList { Keep, Clear };

// Sentinels the implementations wrap, so callers can tell the cases apart.
extern const base::Error ErrNotFound;  // "element not found": no such interface, route or entry
extern const base::Error ErrExists;    // "object already exists"

class Host {
 public:
  virtual ~Host() = default;

  // The adapter whose name is name.
  virtual base::Result<Adapter> adapterByName(std::string_view name) = 0;
  // Every network adapter of the machine.
  virtual base::Result<std::vector<Adapter>> adapters() = 0;
  // The interface's entry of the family.
  virtual base::Result<IpInterface> ipInterface(Luid luid, Family family) = 0;
  // The interface's type (IF_TYPE_* numbers).
  virtual base::Result<uint32_t> ifType(Luid luid) = 0;

  // The tunnel's interface settings of the family: IP MTU 1500, automatic metric off,
  // interface metric 0; for IPv6 also router discovery off and no duplicate address detection.
  virtual base::Error tuneTunnel(Luid luid, Family family) = 0;
  // Deletes every unicast address of the interface (both families), then adds addrs in order.
  virtual base::Error setAddresses(Luid luid, const std::vector<base::IPPrefix>& addrs) = 0;

  // The routing table of the family, in the system's order.
  virtual base::Result<std::vector<Route>> routes(Family family) = 0;
  // Adds a route; one that exists already fails with an error wrapping ErrExists.
  virtual base::Error addRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via,
                               uint32_t metric) = 0;
  // Deletes a route; one that is not there fails with an error wrapping ErrNotFound.
  virtual base::Error deleteRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via) = 0;

  // Sets the interface's DNS servers of the family (an empty list removes the static ones).
  // An interface that does not exist fails with an error wrapping ErrNotFound.
  virtual base::Error setDNS(Luid luid, Family family, const std::vector<base::IPAddr>& servers,
                             SearchList search) = 0;
  // The stored text of the interface's static servers of the family (Windows: the registry's
  // "NameServer" value), or nothing when it cannot be had.
  virtual std::optional<std::string> nameServer(Luid luid, Family family) = 0;
  // A name of the interface's stored settings that outlives the interface (Windows: its GUID in
  // braces); empty when unknown.
  virtual std::string settingsKey(Luid luid) = 0;
  // Writes the static servers straight into the stored settings named key, for an interface
  // that is absent; an empty list deletes them.
  virtual base::Error writeStoredDNS(const std::string& key, Family family,
                                     const std::vector<base::IPAddr>& servers) = 0;
  // Flushes the resolver cache; best effort.
  virtual void flushDNS() = 0;

  // Binds a socket to the interface with that index. When no binding could be made the error
  // is the IPv4 one (Windows sets IP_UNICAST_IF and IPV6_UNICAST_IF; one of them suffices).
  virtual base::Error bindSocket(uintptr_t socket, uint32_t index) = 0;
};

struct HostOptions {
  // The service's data folder (the Linux host keeps a copy of resolv.conf there while it is
  // changed).
  std::string dataDir;
  // Linux: the resolver file.
  std::string resolvConf = "/etc/resolv.conf";
  // Linux: how DNS servers are set. Auto: through systemd-resolved where resolvConf sends every
  // lookup to its stub, else in resolvConf.
  enum class LinuxDNS { Auto, ResolvConf, Resolved };
  LinuxDNS linuxDNS = LinuxDNS::Auto;
};

// This system's host.
std::shared_ptr<Host> NewHost(const HostOptions& options);

}  // namespace halvik::platform
