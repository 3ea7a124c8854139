#include "transport/datagram_flow.h"

#include <cerrno>

namespace halvik::transport {
namespace {

// A connected UDP socket reports ICMP news of earlier datagrams (the peer's port closed for a
// while, a route gone) on later calls; the shared socket never sees these, so the flow treats
// them as the loss they are.
bool reportedLoss(const base::Error& err) {
  const auto* se = base::As<base::SysError>(err);
  return se && (se->code() == ECONNREFUSED || se->code() == EHOSTUNREACH || se->code() == ENETUNREACH);
}

// A send error that only a connected socket gives (a report of refusal by the peer's host).
bool refusalReport(const base::Error& err) {
  const auto* se = base::As<base::SysError>(err);
  return se && se->code() == ECONNREFUSED;
}

}  // namespace

DatagramFlow::DatagramFlow(base::Socket& sock, base::SockAddr peer, size_t queued,
                           std::function<void(DatagramFlow*)> onClose, base::SockAddr local)
    : sock_(sock),
      peer_(std::move(peer)),
      local_(std::move(local)),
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

void DatagramFlow::spare(Bytes&& b) {
  if (b.capacity() == 0) return;
  std::lock_guard lk(spareMu_);
  if (spare_.size() < kSpares) spare_.push_back(std::move(b));
}

bool DatagramFlow::Deliver(std::span<const uint8_t> datagram) {
  return DeliverAll(std::span(&datagram, 1)) == 1;
}

size_t DatagramFlow::DeliverAll(std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lk(spareMu_);
  return in_.TryPushSome(datagrams.size(), [&](size_t i) { return std::optional(copyLocked(datagrams[i])); });
}

bool DatagramFlow::UseSocket(base::Socket own) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || direct_) {
      own.Close();
      return false;
    }
    own_ = std::move(own);
    (void)own_.SetDeadline(deadline_);
    movedAt_ = base::Now();
    direct_.store(true, std::memory_order_release);
  }
  // A reader waiting on the queue (which now stays empty) goes over to the socket.
  in_.TryPush(std::nullopt);
  return true;
}

base::Error DatagramFlow::Close() {
  if (closed_.exchange(true)) return base::ErrClosed;
  in_.Close();
  // The hook first: what the own socket still holds goes back to the shared socket's reader
  // as it closes (see base::ConnectUDPShared), which must then find the flow gone.
  if (onClose_) onClose_(this);
  {
    std::lock_guard lk(mu_);
    if (direct_) own_.Close();
  }
  return {};
}

std::optional<Bytes> DatagramFlow::pop() {
  for (;;) {
    if (HasSocket()) {
      while (auto q = in_.TryPop())
        if (*q) return std::move(**q);
      return std::nullopt;
    }
    base::Time dl;
    {
      std::lock_guard lk(mu_);
      dl = deadline_;
    }
    auto q = in_.TryPop();
    if (!q) {
      if (readWait_) readWait_();
      q = in_.PopUntil(dl);
    }
    if (!q) return std::nullopt;
    if (*q) return std::move(**q);
  }
}

base::Error DatagramFlow::readOwn(Bytes& scratch, std::span<const uint8_t>& p) {
  for (;;) {
    // Just after the move, datagrams that were on their way to the shared socket may still
    // be queued: the read then waits in short slices, taking them between slices.
    bool sliced = false;
    base::Time userDeadline;
    {
      std::lock_guard lk(mu_);
      userDeadline = deadline_;
      const base::Time now = base::Now();
      if (now < movedAt_ + kStragglerWindow) {
        const base::Time slice = now + kStragglerSlice;
        sliced = base::IsZero(deadline_) || slice < deadline_;
        (void)own_.SetReadDeadline(sliced ? slice : deadline_);
      } else if (!restored_) {
        (void)own_.SetReadDeadline(deadline_);
        restored_ = true;
      }
    }
    if (base::Error err = ownReader_.NextView(own_, p, &readWait_)) {
      if (sliced && base::Is(err, base::ErrDeadlineExceeded) &&
          (base::IsZero(userDeadline) || base::Now() < userDeadline)) {
        if (auto q = in_.TryPop(); q && *q) {
          std::swap(scratch, **q);
          spare(std::move(**q));
          p = scratch;
          return {};
        }
        continue;
      }
      if (reportedLoss(err)) continue;
      return err;
    }
    return {};
  }
}

base::Result<Bytes> DatagramFlow::ReadPacket() {
  Bytes p;
  if (base::Error err = ReadPacketInto(p)) return err;
  return p;
}

base::Error DatagramFlow::ReadPacketInto(Bytes& p) {
  std::span<const uint8_t> view;
  if (base::Error err = ReadPacketView(p, view)) return err;
  if (view.data() != p.data()) p.assign(view.begin(), view.end());
  return {};
}

base::Error DatagramFlow::ReadPacketView(Bytes& scratch, std::span<const uint8_t>& p) {
  if (auto next = pop()) {
    std::swap(scratch, *next);
    spare(std::move(*next));
    p = scratch;
    return {};
  }
  if (HasSocket() && !closed_) return readOwn(scratch, p);
  if (in_.Closed()) return base::ErrClosed;
  return base::ErrDeadlineExceeded;
}

bool DatagramFlow::Buffered() const {
  return in_.Size() > 0 || (HasSocket() && ownReader_.Buffered());
}

base::Error DatagramFlow::SetDeadline(base::Time t) {
  std::lock_guard lk(mu_);
  deadline_ = t;
  if (direct_) (void)own_.SetDeadline(t);  // a sliced read sets its own again
  return {};
}

base::Error DatagramFlow::WritePacket(std::span<const uint8_t> p) {
  if (closed_) return base::ErrClosed;
  if (!HasSocket()) return sock_.SendTo(p, peer_, local_.empty() ? nullptr : &local_);
  base::Error err = own_.Send(p);
  return refusalReport(err) ? base::Error{} : err;
}

base::Error DatagramFlow::WritePackets(std::span<const std::span<const uint8_t>> ps) {
  if (closed_) return base::ErrClosed;
  if (!HasSocket()) return sock_.SendBatchTo(ps, peer_, local_.empty() ? nullptr : &local_);
  base::Error err = writer_.Write(own_, ps);
  return refusalReport(err) ? base::Error{} : err;
}

}  // namespace halvik::transport
