#include "server/relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "server/named.h"
#include "core/session_stream.h"
#include "tun/flow.h"
#include "tun/spawn.h"

namespace halvik::server {

namespace {

using base::Error;

// How frames of the stream become datagrams of the socket and back. Either may drop a
// datagram by returning an empty view with drop set.
struct datagramCodec {
  std::span<const uint8_t> (*up)(std::span<const uint8_t> frame, std::vector<uint8_t>& scratch);
  std::span<const uint8_t> (*down)(std::span<const uint8_t> dgram, bool& drop);
};

// Relays until either side fails or nothing moved for idle; closes the stream and the socket.
void relayDatagrams(const std::shared_ptr<session::Stream>& st, base::Socket& sock,
                    base::Duration idle, const datagramCodec& codec, const streamReset& reset) {
  core::sessionStream s(st);
  std::atomic<int64_t> last{base::Now().time_since_epoch().count()};
  auto touch = [&] { last.store(base::Now().time_since_epoch().count()); };
  std::thread upstream;
  bool started = tun::startThread(upstream, [&] {
    std::vector<uint8_t> frame(tun::kMaxDatagram), scratch;
    for (;;) {
      auto f = tun::ReadFrame(s, frame);
      if (!f) break;
      touch();
      if (sock.Send(codec.up(*f, scratch))) break;
    }
    sock.Close();
  });
  if (!started) {  // no thread to spare: this flow is refused, the session goes on
    reset(*st, kResetRefused);
    sock.Close();
    return;
  }
  std::vector<uint8_t> dgram(tun::kMaxDatagram);
  const base::Duration tick = std::min<base::Duration>(idle, std::chrono::seconds(1));
  for (;;) {
    sock.SetReadDeadline(base::Now() + tick);
    auto n = sock.Recv(dgram);
    if (!n) {
      if (!base::Is(n.error(), base::ErrDeadlineExceeded)) break;
      if (base::Now().time_since_epoch().count() - last.load() >= idle.count()) break;
      continue;
    }
    touch();
    bool drop = false;
    auto frame = codec.down(std::span(dgram).first(*n), drop);
    if (drop) continue;
    if (tun::WriteFrame(s, frame)) break;
  }
  st->Close();
  sock.Close();
  upstream.join();
}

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
                     const destPolicy& policy, base::Duration idle, const streamReset& reset) {
  auto addr = firstPermitted(st, d, policy, reset);
  if (!addr) return addr.error();
  auto sock = base::DialUDP(base::Context::Background(), joinHostPort(*addr, d.port));
  if (!sock) {
    reset(*st, kResetRefused);
    return sock.error();
  }
  relayDatagrams(st, *sock, idle, {passThrough, passDown}, reset);
  return {};
}

base::Error relayICMP(const std::shared_ptr<session::Stream>& st, const destination& d,
                      const destPolicy& policy, base::Duration idle, const streamReset& reset) {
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
  base::Socket sock(fd);
  relayDatagrams(st, sock, idle, {echoRequest, echoReply}, reset);
  return {};
}

}  // namespace halvik::server
