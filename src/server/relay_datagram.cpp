#include "server/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "base/socket.h"
#include "server/named.h"

namespace halvik::server {

namespace {

using base::Error;

std::span<const uint8_t> passThrough(std::span<const uint8_t> b, std::vector<uint8_t>&) { return b; }
std::span<const uint8_t> passDown(std::span<const uint8_t> b, bool&) { return b; }

// An echo request: type 8, code 0; the kernel fills the identifier and the checksum.
std::span<const uint8_t> echoRequest(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  out.assign(8, 0);
  out[0] = 8;
  if (frame.size() >= 2) {
    out[6] = frame[0];
    out[7] = frame[1];
    out.insert(out.end(), frame.begin() + 2, frame.end());
  }
  return out;
}

// An echo reply becomes its sequence number and data (in place: the 6 bytes before the
// sequence are dropped).
std::span<const uint8_t> echoReply(std::span<const uint8_t> dgram, bool& drop) {
  drop = dgram.size() < 8 || dgram[0] != 0;
  return drop ? dgram : dgram.subspan(6);
}

base::Result<base::IPAddr> firstPermitted(const std::shared_ptr<session::Stream>& st,
                                          const destination& d, const destPolicy& policy,
                                          const streamReset& reset) {
  auto addrs = permittedAddresses(policy, d.host);
  if (!addrs) {
    reset(*st, kResetRefused);
    return addrs.error();
  }
  return addrs->front();
}

}  // namespace

base::Error relayUDP(const std::shared_ptr<session::Stream>& st, const destination& d,
                     const destPolicy& policy, const datagramLimits& limits, const streamReset& reset) {
  auto addr = firstPermitted(st, d, policy, reset);
  if (!addr) return addr.error();
  auto sock = base::DialUDP(base::Context::Background(), joinHostPort(*addr, d.port));
  if (!sock) {
    reset(*st, kResetRefused);
    return sock.error();
  }
  const int fd = sock->Detach();
  if (fd < 0) {  // nothing else uses the socket: it cannot be in use or closed here
    reset(*st, kResetRefused);
    return base::ErrClosed;
  }
  limits.loop.AddDatagrams(st, fd, limits.idle, {passThrough, passDown}, limits.group);
  return {};
}

base::Error relayICMP(const std::shared_ptr<session::Stream>& st, const destination& d,
                      const destPolicy& policy, const datagramLimits& limits, const streamReset& reset) {
  auto addr = firstPermitted(st, d, policy, reset);
  if (!addr) return addr.error();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    reset(*st, kResetRefused);
    return base::Errno(errno, "icmp socket");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr->v4());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    Error err = base::Errno(errno, "icmp connect");
    ::close(fd);
    reset(*st, kResetRefused);
    return err;
  }
  limits.loop.AddDatagrams(st, fd, limits.idle, {echoRequest, echoReply}, limits.group);
  return {};
}

}  // namespace halvik::server
