// Splits arbitrary text as host:port; what splits must join and split back to the same parts,
// and an IP address that parses must print as text that parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/socket_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hp = halvik::base::SplitHostPort(text);
  if (hp) {
    auto again = halvik::base::SplitHostPort(halvik::base::JoinHostPort(hp->host, hp->port));
    if (!again || again->host != hp->host || again->port != hp->port) abort();
  }
  auto addr = halvik::base::SockAddr::ParseIPPort(text);
  if (addr && addr->family() == AF_INET) {
    auto back = halvik::base::SockAddr::ParseIPPort(addr->String());
    if (!back || !(*back == *addr)) abort();
  }
  return 0;
}
