// An in-memory host for tests: interfaces with per-family metrics and state, a routing table
// per family, DNS servers per interface and family, the stored "NameServer" values by settings
// key, and failures injected by operation name. Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace halvik::platform {

class FakeHost : public Host {
 public:
  struct Interface {
    Luid luid = 0;
    uint32_t index = 0;
    std::string name;
    uint32_t type = kIfTypeEthernet;
    bool up = true;                  // operational status, as adapters() reports it
    bool connected[2] = {true, true};  // per family (IPv4, IPv6), as ipInterface reports it
    uint32_t metric[2] = {0, 0};
    std::string key;                 // settings key; empty: "{luid}" in hexadecimal
    // What tuneTunnel and setAddresses left.
    bool tuned[2] = {false, false};
    std::vector<base::IPPrefix> addrs;
    // The servers set through setDNS and whether the search list was cleared.
    std::vector<base::IPAddr> dns[2];
    bool searchCleared[2] = {false, false};
  };
  struct Bind {
    uintptr_t socket;
    uint32_t index;
  };

  // Adds or replaces an interface (by LUID).
  void addInterface(Interface iface);
  // Removes an interface and its routes as an unplugged adapter disappears; its stored values
  // stay.
  void removeInterface(Luid luid);
  // Changes an interface in place; false when there is none with that LUID.
  bool update(Luid luid, const std::function<void(Interface&)>& change);
  std::optional<Interface> findInterface(Luid luid) const;

  void addRouteEntry(Family family, Route route);
  std::vector<Route> routeTable(Family family) const;
  bool hasRoute(Family family, Luid luid, const base::IPPrefix& dest) const;

  // The stored "NameServer" value of a settings key and family; absent when not set.
  void setStored(const std::string& key, Family family, std::string value);
  std::optional<std::string> stored(const std::string& key, Family family) const;

  // Called with the operation's name ("adapters", "ipInterface", "ifType", "tuneTunnel",
  // "setAddresses", "routes", "addRoute", "deleteRoute", "setDNS", "writeStoredDNS",
  // "bindSocket", "bindSocket6") before the operation, without the host's lock held; an error
  // it returns is the result.
  void setFailure(std::function<base::Error(std::string_view op)> fail);

  int flushes() const;
  std::vector<Bind> binds() const;
  // Every addRoute and deleteRoute that changed the table, in order, as "+dest" or "-dest".
  std::vector<std::string> routeLog() const;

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

 private:
  base::Error failure(std::string_view op) const;
  Interface* find(Luid luid);
  static std::string keyOf(const Interface& iface);
  void storeLocked(const std::string& key, Family family, const std::vector<base::IPAddr>& servers);

  mutable std::mutex mu_;
  std::map<Luid, Interface> ifaces_;
  std::vector<Route> routes_[2];
  std::map<std::pair<std::string, int>, std::string> stored_;
  std::function<base::Error(std::string_view)> fail_;
  int flushes_ = 0;
  std::vector<Bind> binds_;
  std::vector<std::string> routeLog_;
};

}  // namespace halvik::platform
