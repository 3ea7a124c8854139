#include "transport/dialer.h"
#include "transport/transport.h"

namespace halvik::transport {

base::Result<base::Socket> dialTCP(const base::Context& ctx, std::string_view address,
                                   std::string_view local) {
  return base::DialTCP(ctx, address, newDialer(local));
}

base::Result<std::unique_ptr<Conn>> TCP::Dial(const base::Context& ctx) const {
  auto s = dialTCP(ctx, Addr, Local);
  if (!s) return s.error();
  return NewTCPConn(std::move(*s));
}

}  // namespace halvik::transport
