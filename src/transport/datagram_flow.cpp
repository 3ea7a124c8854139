#include "transport/datagram_flow.h"

namespace halvik::transport {

DatagramFlow::DatagramFlow(base::Socket& sock, base::SockAddr peer, size_t queued,
                           std::function<void(DatagramFlow*)> onClose)
    : sock_(sock),
      peer_(std::move(peer)),
      peerText_(peer_.String()),
      onClose_(std::move(onClose)),
      in_(queued) {}

Bytes DatagramFlow::copyLocked(std::span<const uint8_t> d) {
  Bytes b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b.assign(d.begin(), d.end());
  return b;
}

bool DatagramFlow::Deliver(std::span<const uint8_t> datagram) {
  return DeliverAll(std::span(&datagram, 1)) == 1;
}

size_t DatagramFlow::DeliverAll(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lk(spareMu_);
  return in_.TryPushSome(datagrams.size(), [&](size_t i) { return copyLocked(datagrams[i]); });
}

base::Error DatagramFlow::Close() {
  if (closed_.exchange(true)) return base::ErrClosed;
  in_.Close();
  if (onClose_) onClose_(this);
  return {};
}

std::optional<Bytes> DatagramFlow::pop() {
  base::Time dl;
  {
    std::lock_guard lk(mu_);
    dl = deadline_;
  }
  return in_.PopUntil(dl);
}

base::Result<Bytes> DatagramFlow::ReadPacket() {
  if (auto p = pop()) return std::move(*p);
  if (in_.Closed()) return base::ErrClosed;
  return base::ErrDeadlineExceeded;
}

base::Error DatagramFlow::ReadPacketInto(Bytes& p) {
  auto next = pop();
  if (!next) return in_.Closed() ? base::ErrClosed : base::ErrDeadlineExceeded;
  std::swap(p, *next);
  if (next->capacity() != 0) {
    std::lock_guard lk(spareMu_);
    if (spare_.size() < kSpares) spare_.push_back(std::move(*next));
  }
  return {};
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

base::Error DatagramFlow::WritePackets(std::span<const std::span<const uint8_t>> ps) {
  if (closed_) return base::ErrClosed;
  return sock_.SendBatchTo(ps, peer_);
}

}  // namespace halvik::transport
