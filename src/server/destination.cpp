#include "server/destination.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/quote.h"

namespace halvik::server {

namespace {

base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view t) {
  auto bad = [&] { return base::Errorf("bad destination {}", base::Quote(t)); };
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string_view host = t.substr(0, colon), port = t.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    if (!base::IPAddr::Parse(host) || !base::IPAddr::Parse(host)->is6()) return bad();
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return bad();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return bad();
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return bad();
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace

base::Result<destination> parseDestination(std::string_view text) {
  destination d;
  if (text.starts_with("halvik:")) {
    d.kind = destKind::named;
    d.service = std::string(text.substr(7));
    return d;
  }
  if (text.starts_with("icmp:")) {
    auto a = base::IPAddr::Parse(text.substr(5));
    if (!a || !a->is4()) return base::Errorf("bad destination {}", base::Quote(text));
    d.kind = destKind::icmp;
    d.host = a->String();
    return d;
  }
  if (text.starts_with("udp:")) {
    d.kind = destKind::udp;
    text.remove_prefix(4);
  }
  auto hp = splitHostPort(text);
  if (!hp) return hp.error();
  d.host = hp->first;
  d.port = hp->second;
  return d;
}

bool destPolicy::permits(const base::IPAddr& addr) const {
  const base::IPAddr a = addr.Unmap();
  auto in = [&](const std::vector<base::IPPrefix>& list) {
    for (const auto& p : list)
      if (p.Contains(a)) return true;
    return false;
  };
  return in(allow_) || !in(deny_);
}

base::Result<std::vector<base::IPAddr>> permittedAddresses(const destPolicy& policy,
                                                           const std::string& host) {
  std::vector<base::IPAddr> found;
  if (auto lit = base::IPAddr::Parse(host)) {
    found.push_back(*lit);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
      return base::Errorf("lookup {}: {}", host, gai_strerror(rc));
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        found.push_back(base::IPAddr::V4(ntohl(sin->sin_addr.s_addr)));
      } else if (p->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        found.push_back(base::IPAddr::V6(b));
      }
    }
    freeaddrinfo(res);
  }
  std::vector<base::IPAddr> ok;
  for (const auto& a : found)
    if (policy.permits(a) && std::find(ok.begin(), ok.end(), a) == ok.end()) ok.push_back(a);
  if (ok.empty()) return base::Errorf("destination {} not allowed", host);
  return ok;
}

std::vector<base::IPPrefix> hostAddresses() {
  std::vector<base::IPPrefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    base::IPAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a = base::IPAddr::V4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      a = base::IPAddr::V6(b);
    } else {
      continue;
    }
    base::IPPrefix p(a, a.bits());
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  freeifaddrs(list);
  return out;
}

std::string joinHostPort(const base::IPAddr& a, uint16_t port) {
  return a.is6() ? "[" + a.String() + "]:" + std::to_string(port)
                 : a.String() + ":" + std::to_string(port);
}

}  // namespace halvik::server
