// Stream destination strings of the bridge.
#pragma once

#include <cstdint>
#include <string>

#include "base/netip.h"

namespace halvik::tun {

// "203.0.113.5:443", "[2001:db8::1]:443": the address (RFC 5952 for IPv6, in brackets) and port.
std::string HostPort(const base::IPAddr& addr, uint16_t port);
// "udp:" followed by HostPort.
std::string UDPDestination(const base::IPAddr& addr, uint16_t port);
// "icmp:" followed by the dotted IPv4 address.
std::string ICMPDestination(const base::IPAddr& addr);

}  // namespace halvik::tun
