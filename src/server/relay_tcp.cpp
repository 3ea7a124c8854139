#include "server/relay.h"

#include "base/context.h"
#include "base/socket.h"
#include "server/named.h"

namespace halvik::server {

base::Error relayTCP(const std::shared_ptr<session::Stream>& st, const destination& d,
                     const destPolicy& policy, const relayLimits& limits, const streamReset& reset) {
  auto addrs = permittedAddresses(policy, d.host);
  if (!addrs) {
    reset(*st, kResetRefused);
    return addrs.error();
  }
  base::DialOptions opts;
  opts.timeout = kRelayDialTimeout;
  std::vector<base::Error> failures;
  for (const auto& a : *addrs) {
    auto sock = base::DialTCP(base::Context::Background(), joinHostPort(a, d.port), opts);
    if (!sock) {
      failures.push_back(sock.error());
      continue;
    }
    sock->SetNoDelay(true);
    const int fd = sock->Detach();
    if (fd < 0) {  // nothing else uses the socket: it cannot be in use or closed here
      failures.push_back(base::ErrClosed);
      continue;
    }
    limits.loop.Add(st, fd, limits.writeTimeout, limits.group);
    return {};
  }
  reset(*st, kResetRefused);
  return base::Join(std::move(failures));
}

}  // namespace halvik::server
