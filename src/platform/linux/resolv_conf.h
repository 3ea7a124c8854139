// The "nameserver" lines of a resolv.conf text: reading them per family and replacing those of
// one family while every other line keeps its place and bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "platform/host.h"

namespace halvik::platform {

// The servers of the family's "nameserver" lines, in order.
std::vector<base::IPAddr> resolvNameservers(std::string_view text, Family family);
// Every server of the "nameserver" lines, in order.
std::vector<base::IPAddr> resolvNameservers(std::string_view text);

// text with the family's "nameserver" lines replaced by one line per server, placed where the
// first of them was; without one, IPv4 servers go before the other family's lines and IPv6
// servers after them (at the end when there are none).
std::string resolvWithNameservers(std::string_view text, Family family,
                                  const std::vector<base::IPAddr>& servers);

}  // namespace halvik::platform
