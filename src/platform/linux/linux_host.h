// The Linux host: links, addresses and routes through rtnetlink (the interface index serves as
// the LUID, interface metrics are 0, the main routing table), interface kinds from sysfs,
// sockets bound with SO_BINDTODEVICE, and DNS through systemd-resolved (resolvectl) where the
// resolver file points at its stub or else through the resolver file.
//
// Without systemd-resolved the machine's DNS servers are one file, not a setting of each link,
// so adapters() reports that file as the one adapter whose servers are taken over (LUID
// kResolvConfLuid, settings key "resolv.conf"), and setting a link's servers changes nothing.
// Before the file is first changed its bytes are kept in the data folder; when its servers are
// set back to those of the kept copy, the copy is written back byte for byte and removed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/linux/netlink.h"

namespace halvik::platform {

// Above every interface index.
inline constexpr Luid kResolvConfLuid = Luid(1) << 32;

class LinuxHost : public Host {
 public:
  explicit LinuxHost(HostOptions options);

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

  // Where the resolver file's original bytes are kept while it is changed.
  std::string savedResolvConf() const;

 private:
  struct Link {
    uint32_t index = 0;
    std::string name;
    unsigned flags = 0;
  };
  base::Result<std::vector<Link>> links();
  std::optional<Link> link(uint32_t index);
  base::Error setResolvConf(Family family, const std::vector<base::IPAddr>& servers);
  base::Result<std::vector<base::IPAddr>> resolvedServers(const std::string& name);

  const HostOptions options_;
  const bool resolved_;
  Netlink nl_;
  std::mutex fileMu_;  // the resolver file's read-modify-write
};

// The interface type (IF_TYPE_* numbers) of a link from sysfs: "wireless" or "phy80211"
// below it gives Wi-Fi, else its ARP hardware type 1 Ethernet and 772 loopback.
uint32_t linkType(const std::string& sysClassNet, const std::string& name);

}  // namespace halvik::platform
