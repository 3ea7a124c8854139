#include "transport/datagram_flow.h"

namespace halvik::transport {

DatagramFlow::DatagramFlow(base::Socket& sock, base::SockAddr peer, size_t queued,
                           std::function<void(DatagramFlow*)> onClose)
    : sock_(sock),
      peer_(std::move(peer)),
      peerText_(peer_.String()),
      onClose_(std::move(onClose)),
      in_(queued) {}

bool DatagramFlow::Deliver(std::span<const uint8_t> datagram) {
  return in_.TryPush(Bytes(datagram.begin(), datagram.end()));
}

base::Error DatagramFlow::Close() {
  if (closed_.exchange(true)) return base::ErrClosed;
  in_.Close();
  if (onClose_) onClose_(this);
  return {};
}

base::Result<Bytes> DatagramFlow::ReadPacket() {
  base::Time dl;
  {
    std::lock_guard lk(mu_);
    dl = deadline_;
  }
  if (auto p = in_.PopUntil(dl)) return std::move(*p);
  if (in_.Closed()) return base::ErrClosed;
  return base::ErrDeadlineExceeded;
}

base::Error DatagramFlow::SetDeadline(base::Time t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  return {};
}

base::Error DatagramFlow::WritePacket(std::span<const uint8_t> p) {
  if (closed_) return base::ErrClosed;
  return sock_.SendTo(p, peer_);
}

}  // namespace halvik::transport
