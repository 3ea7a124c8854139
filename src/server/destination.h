// Stream destinations as the client names them, and the operator's rule of where streams may
// go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace halvik::server {

enum class destKind { tcp, udp, icmp, named };

struct destination {
  destKind kind = destKind::tcp;
  std::string host;  // tcp, udp: a name or an address (without brackets); icmp: the address
  uint16_t port = 0;
  std::string service;  // named: what follows "halvik:"
};

// "host:port" (IPv6 in brackets), "udp:host:port", "icmp:a.b.c.d" or "halvik:service".
base::Result<destination> parseDestination(std::string_view text);

// Addresses that clients may reach: everything except denied prefixes, unless an allowed
// prefix holds the address too. IPv4-mapped IPv6 addresses are judged as IPv4.
class destPolicy {
 public:
  destPolicy(std::vector<base::IPPrefix> allow, std::vector<base::IPPrefix> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}
  bool permits(const base::IPAddr& a) const;

 private:
  std::vector<base::IPPrefix> allow_, deny_;
};

// The addresses of host (a literal or a name) that the policy permits, in resolver order.
// Fails with "destination %s not allowed" when the host resolves only to denied addresses.
base::Result<std::vector<base::IPAddr>> permittedAddresses(const destPolicy& policy,
                                                           const std::string& host);

// The addresses of this host's interfaces, each as a single-address prefix: streams to them
// would reach the server's own services.
std::vector<base::IPPrefix> hostAddresses();

// "a.b.c.d:port" or "[v6]:port".
std::string joinHostPort(const base::IPAddr& a, uint16_t port);

}  // namespace halvik::server
