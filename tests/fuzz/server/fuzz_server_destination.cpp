// Stream destinations as clients send them, and the policy check of their literal addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/destination.h"
#include "server/server_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik::server;
  // Static, so the policy is built on the first run and shared by later ones.
  static const destPolicy policy({}, defaultDeniedDestinations());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = parseDestination(text);
  if (!d) return 0;
  if (d->kind == destKind::tcp || d->kind == destKind::udp) {
    if (d->port == 0) __builtin_trap();
    // A host that does not parse as an address skips the policy; the verdict itself is dropped,
    // because either answer is acceptable here.
    if (auto a = halvik::base::IPAddr::Parse(d->host)) (void)policy.permits(*a);
  }
  if (d->kind == destKind::icmp && !halvik::base::IPAddr::Parse(d->host)) __builtin_trap();
  return 0;
}
