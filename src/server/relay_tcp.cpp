#include "server/relay.h"

#include "base/context.h"
#include "base/socket.h"
#include "server/named.h"
#include "core/session_stream.h"
#include "tun/pipe.h"

namespace halvik::server {

namespace {

// The destination side of a TCP relay. A write that makes no headway for writeTimeout fails,
// so that a destination that accepts and then stops reading cannot hold the relay; the socket
// is recorded in open for as long as the relay runs.
class destinationStream final : public tun::Stream {
 public:
  destinationStream(base::Socket sock, base::Duration writeTimeout, relaySockets& open)
      : sock_(std::move(sock)), writeTimeout_(writeTimeout), open_(open) {
    tracked_ = open_.track(sock_);
    if (!tracked_) (void)sock_.Close();  // the session has ended already
  }
  ~destinationStream() override {
    if (tracked_) open_.untrack(sock_);
  }
  base::Error Close() override { return sock_.Close(); }
  base::Error CloseWrite() override { return sock_.CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return sock_.Read(buf); }
  base::Error Write(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const size_t piece = std::min(bytes.size(), kPiece);
      (void)sock_.SetWriteDeadline(base::Now() + writeTimeout_);
      if (base::Error err = sock_.Write(bytes.first(piece))) return err;
      bytes = bytes.subspan(piece);
    }
    return {};
  }

 private:
  static constexpr size_t kPiece = 16384;  // each piece gets the whole time-out
  base::Socket sock_;
  base::Duration writeTimeout_;
  relaySockets& open_;
  bool tracked_ = false;
};

}  // namespace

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
    core::sessionStream client(st);
    destinationStream out(std::move(*sock), limits.writeTimeout, limits.open);
    tun::Pipe(client, out);
    return {};
  }
  reset(*st, kResetRefused);
  return base::Join(std::move(failures));
}

}  // namespace halvik::server
