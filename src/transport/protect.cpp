#include <chrono>

#include "base/socket_addr.h"
#include "transport/dialer.h"
#include "transport/transport.h"

namespace halvik::transport {

ProtectFunc Protect;

base::DialOptions newDialer() {
  base::DialOptions opts;
  if (Protect) {
    opts.control = [hook = Protect](int fd) { return hook(static_cast<uintptr_t>(fd)); };
  }
  return opts;
}

base::DialOptions newDialer(std::string_view local) {
  base::DialOptions opts = newDialer();
  if (base::IsIP(local)) opts.local = std::string(local);
  return opts;
}

base::Result<base::Socket> DialDirect(std::string_view network, std::string_view address) {
  base::DialOptions opts = newDialer();
  opts.timeout = std::chrono::seconds(10);
  base::Context none = base::Context::Background();
  if (network == "tcp") return base::DialTCP(none, address, opts);
  if (network == "udp") return base::DialUDP(none, address, opts);
  return base::New(fmt::format("dial {}: unknown network {}", network, network));
}

}  // namespace halvik::transport
