// Network address text ("host:port", IPv6 literals in brackets) and socket addresses.
#pragma once

#include "socket_headers.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvik::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" (net.SplitHostPort semantics: the host
// may be empty, brackets are required around a host with colons and allowed only around it).
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins a host and a port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4, IPv6 or Unix-domain socket address.
class SockAddr {
 public:
  SockAddr() = default;
  SockAddr(const sockaddr* sa, socklen_t len);

  // An IP literal (IPv4, or IPv6 with an optional %zone) and a numeric port.
  static Result<SockAddr> FromIP(std::string_view ip, uint16_t port);
  // "ip:port" with a numeric IP literal and port; no name resolution.
  static Result<SockAddr> ParseIPPort(std::string_view hostport);
  static Result<SockAddr> Unix(std::string_view path);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss_); }
  socklen_t len() const { return len_; }
  socklen_t* lenPtr() { return &len_; }
  int family() const { return ss_.ss_family; }
  bool empty() const { return len_ == 0; }
  uint16_t port() const;  // 0 for Unix addresses

  // "1.2.3.4:5", "[::1]:5", the path of a Unix address, "" when empty.
  std::string String() const;
  friend bool operator==(const SockAddr& a, const SockAddr& b);

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Whether text is an IPv4 or IPv6 literal (no port, no brackets).
bool IsIP(std::string_view text);

// Resolves "host:port" for the given socket type (SOCK_STREAM or SOCK_DGRAM) with getaddrinfo
// in the calling thread; IP literals resolve without a lookup. Ports must be numeric or a
// service name. The result is never empty.
Result<std::vector<SockAddr>> ResolveAddr(std::string_view hostport, int socktype);

}  // namespace halvik::base
