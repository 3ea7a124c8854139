#include "server/relay.h"

#include "base/context.h"
#include "base/socket.h"
#include "server/named.h"
#include "core/session_stream.h"
#include "tun/pipe.h"

namespace halvik::server {

base::Error relayTCP(const std::shared_ptr<session::Stream>& st, const destination& d,
                     const destPolicy& policy) {
  auto addrs = permittedAddresses(policy, d.host);
  if (!addrs) {
    st->Reset(kResetRefused);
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
    core::sessionStream client(st);
    auto out = tun::SocketStream(std::move(*sock));
    tun::Pipe(client, *out);
    return {};
  }
  st->Reset(kResetRefused);
  return base::Join(std::move(failures));
}

}  // namespace halvik::server
