// What the Engine gives the packet bridge. Every function may be called from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/netip.h"
#include "base/result.h"
#include "base/socket.h"
#include "tun/stream.h"

namespace halvik::tun {

struct Config {
  // MTU of the link in bytes; 0 means 1500.
  int MTU = 0;
  // Opens a stream of the session to a destination ("203.0.113.5:443", "udp:...", "icmp:...").
  std::function<base::Result<StreamPtr>(const std::string& destination)> Dial;
  // True when traffic to the destination leaves the machine directly; may be absent.
  std::function<bool(const base::IPAddr& addr, uint16_t port)> Direct;
  // The protected plain dial ("tcp" or "udp", "host:port"); may be absent. Direct handling is in
  // force only when both Direct and DialDirect are present.
  std::function<base::Result<base::Socket>(std::string_view network, std::string_view address)>
      DialDirect;
  // True while IPv6 destinations are not to be carried through the tunnel; may be absent.
  std::function<bool()> NoIPv6;
  // Log sink, one line per call; absent drops the lines.
  std::function<void(const std::string& line)> Logf;
};

}  // namespace halvik::tun
