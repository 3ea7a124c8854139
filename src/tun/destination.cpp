#include "tun/destination.h"

#include <fmt/format.h>

namespace halvik::tun {

std::string HostPort(const base::IPAddr& addr, uint16_t port) {
  if (addr.is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

std::string UDPDestination(const base::IPAddr& addr, uint16_t port) {
  return "udp:" + HostPort(addr, port);
}

std::string ICMPDestination(const base::IPAddr& addr) { return "icmp:" + addr.String(); }

}  // namespace halvik::tun
