/*
 * Turns address text into socket addresses and back. Text is first split into host and port; a
 * literal IP is then converted directly, and ResolveAddr falls back on a system lookup for names.
 * Each SockAddr holds its address in a generic storage block with a length, and the family in that
 * block decides how the rest is read. Failures of parsing and lookup come back as error values
 * that name the offending text.
 */
#include "base/socket_addr.h"

#include "socket_headers.h"

#include "base/socket_sys.h"

#include <charconv>
#include <cstring>
#include <memory>

namespace halvik::base {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return New(fmt::format("address {}: {}", addr, why));
}

bool parsePort(std::string_view text, uint16_t* out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow through
  // ec. The end check refuses trailing text such as "80x", the range check a value such as 65536.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535)
    return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  // An empty text also leaves here, which makes hp[0] below valid.
  if (i == std::string_view::npos) return addrError(hp, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but a later
    // one too, so it has too many; "[::1]x:80" has none there, so the port counts as missing.
    if (end + 1 != i) return addrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hp.substr(1, end - 1));
    // The bracket pair already accepted is left out of the searches below. For "[::1]:80", end is
    // 4 and i is 5, so the host is "::1", the search for '[' starts at 1 and that for ']' at 5.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrError(hp, kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  // May be empty, as for "host:"; callers that need a port check it themselves.
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks an IPv6 address; without brackets SplitHostPort could not take the
  // result apart again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
  // Bounds the copy by the storage; a longer address is cut.
  if (len > sizeof(ss_)) len = sizeof(ss_);
  std::memcpy(&ss_, sa, len);
  len_ = len;
}

Result<SockAddr> SockAddr::FromIP(std::string_view ip, uint16_t port) {
  SockAddr a;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
    return a;
  }
  std::string zone;
  // inet_pton does not accept a zone, so it is cut off first and resolved separately.
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty()) return New(fmt::format("invalid IP address {}", ip));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss_);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1)
    return New(fmt::format("invalid IP address {}", ip));
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  if (!zone.empty()) {
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) {
      uint16_t n = 0;
      // An interface name goes first, then a decimal index: "fe80::1%3" gets scope 3 unless an
      // interface is itself named "3". Sharing parsePort limits the index to 65535.
      if (!parsePort(zone, &n)) return New(fmt::format("invalid IPv6 zone {}", zone));
      idx = n;
    }
    v6->sin6_scope_id = idx;
  }
  a.len_ = sizeof(sockaddr_in6);
  return a;
}

Result<SockAddr> SockAddr::ParseIPPort(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  uint16_t port = 0;
  if (!parsePort(hp->port, &port)) return addrError(hostport, "invalid port");
  // No lookup takes place, so a host name or an empty host fails here.
  return FromIP(hp->host, port);
}

Result<SockAddr> SockAddr::Unix(std::string_view path) {
  SockAddr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.ss_);
  // The limit leaves one byte for the terminating zero, which the length below counts as well. On
  // Linux, where sun_path has 108 bytes, the longest path is 107.
  if (path.empty() || path.size() >= sizeof(un->sun_path))
    return New(fmt::format("unix socket path of {} bytes: want 1 to {}", path.size(),
                           sizeof(un->sun_path) - 1));
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  a.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string SockAddr::String() const {
  if (len_ == 0) return {};
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  switch (family()) {
    case AF_INET: {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss_);
      inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
      return JoinHostPort(buf, std::to_string(port()));
    }
    case AF_INET6: {
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
      inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
      std::string host = buf;
      if (v6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        host += '%';
        host += if_indextoname(v6->sin6_scope_id, name) ? std::string(name)
                                                        : std::to_string(v6->sin6_scope_id);
      }
      return JoinHostPort(host, std::to_string(port()));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(&ss_);
      // The path is bounded by the stored length as well as by a zero byte, since the system may
      // return one without a terminator. An unnamed socket, whose length ends before sun_path,
      // gives an empty string.
      size_t max = len_ > offsetof(sockaddr_un, sun_path) ? len_ - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(un->sun_path, strnlen(un->sun_path, max));
    }
  }
  return {};
}

bool operator==(const SockAddr& a, const SockAddr& b) {
  // Compares raw bytes, so an IPv6 scope or flow label counts, and an IPv4 address never equals
  // its mapped form, whose length differs.
  return a.len_ == b.len_ && std::memcmp(&a.ss_, &b.ss_, a.len_) == 0;
}

bool IsIP(std::string_view text) {
  std::string s(text);
  // in6_addr is the larger of the two results, so it has room for either. Unlike FromIP, this
  // accepts no zone.
  in6_addr buf;
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

Result<std::vector<SockAddr>> ResolveAddr(std::string_view hostport, int socktype) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  if (hp->port.empty()) return addrError(hostport, "missing port in address");
  uint16_t port = 0;
  bool numeric = hp->port.find_first_not_of("0123456789") == std::string::npos;
  // Only an all-digit port is range-checked here, so "70000" is refused at once while a service
  // name such as "http" is left to the lookup.
  if (numeric && !parsePort(hp->port, &port)) return addrError(hostport, "invalid port");
  if (numeric && !hp->host.empty()) {
    // A literal needs no lookup. A host that FromIP refuses is not an error yet, as it may be a
    // name.
    if (auto lit = SockAddr::FromIP(hp->host, port)) return std::vector<SockAddr>{*lit};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  const char* node = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = LookupAddress(node, hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return New(fmt::format("lookup {}: {}", hp->host.empty() ? hostport : hp->host, LookupErrorText(rc)));
  }
  // Frees the list on every return below; the loop copies each address out of it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a(ai->ai_addr, ai->ai_addrlen);
    bool dup = false;
    // Drops repeats while keeping the lookup's order, so that a caller trying each address in turn
    // does not try one twice.
    for (const auto& o : out) dup = dup || o == a;
    if (!dup) out.push_back(a);
  }
  if (out.empty()) return New(fmt::format("lookup {}: no suitable address", hp->host));
  return out;
}

}  // namespace halvik::base
