// DNS takeover of the machine's other interfaces: the static servers saved before the change
// and put back after it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "platform/host.h"

namespace halvik::host {

// One interface's static DNS servers before the takeover, per family (IPv4, IPv6); an empty
// list means it had none and learnt its servers automatically.
struct savedDNS {
  std::vector<base::IPAddr> v4;
  std::vector<base::IPAddr> v6;
  // The interface's settings key seen at takeover, used when the interface is gone at restore.
  std::string key;

  std::vector<base::IPAddr>& of(platform::Family f) { return f == platform::Family::V4 ? v4 : v6; }
  const std::vector<base::IPAddr>& of(platform::Family f) const {
    return f == platform::Family::V4 ? v4 : v6;
  }

  // Puts the saved servers back on the interface. When the interface is gone, they are written
  // into its stored settings so that it has them when it returns. Failures are logged.
  void restore(platform::Host& host, platform::Luid luid) const;
};

// The addresses of a "NameServer" text: pieces split at commas and spaces, those that parse.
std::vector<base::IPAddr> parseNameServer(std::string_view text);

// An interface's static DNS servers of the family; empty when they cannot be had.
std::vector<base::IPAddr> staticDNS(platform::Host& host, platform::Luid luid,
                                    platform::Family family);

// Flushes the resolver cache.
void flushDNS(platform::Host& host);

}  // namespace halvik::host
