// In-memory packet connections for the session tests: a pair of ends, of either kind, that
// hand packets to each other, record what was written and honour deadlines.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "crypto/packet.h"
#include "transport/transport.h"

namespace halvik::session::testing {

class memConn : public transport::Conn {
 public:
  memConn(transport::Kind kind, int maxPacket) : kind_(kind), max_(maxPacket) {}

  base::Error Close() override {
    closed_ = true;
    in_.Close();
    if (kind_ == transport::Kind::Stream)
      if (auto p = peer_.lock()) p->in_.Close();
    return {};
  }
  transport::Kind kind() const override { return kind_; }
  int MaxPacketSize() const override { return max_; }
  base::Result<transport::Bytes> ReadPacket() override {
    base::Time dl;
    {
      std::lock_guard lk(mu_);
      dl = deadline_;
    }
    auto p = in_.PopUntil(dl);
    if (p) return std::move(*p);
    if (closed_) return base::ErrClosed;
    if (in_.Closed()) return base::ErrEOF;
    return base::ErrDeadlineExceeded;
  }
  bool Buffered() const override { return in_.Size() > 0; }
  std::string RemoteAddr() const override { return "mem:1"; }
  base::Error SetDeadline(base::Time t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    return {};
  }
  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (closed_) return base::ErrClosed;
    {
      std::lock_guard lk(mu_);
      written_.emplace_back(p.begin(), p.end());
    }
    if (dropEvery_ > 0 && ++writes_ % dropEvery_ == 0) return {};  // lost on the way
    if (auto peer = peer_.lock()) peer->in_.TryPush(transport::Bytes(p.begin(), p.end()));
    return {};
  }

  // Queues a packet as if the peer had sent it.
  void inject(transport::Bytes b) { in_.TryPush(std::move(b)); }
  std::vector<transport::Bytes> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  bool closed() const { return closed_; }
  // Datagram ends only: every n-th packet written from now on is lost (0: none).
  void dropEvery(int n) { dropEvery_ = n; }

  static std::pair<std::shared_ptr<memConn>, std::shared_ptr<memConn>> pipe(
      transport::Kind kind, int maxPacket = 1350) {
    auto a = std::make_shared<memConn>(kind, maxPacket);
    auto b = std::make_shared<memConn>(kind, maxPacket);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

 private:
  const transport::Kind kind_;
  const int max_;
  base::Queue<transport::Bytes> in_{4096};
  std::weak_ptr<memConn> peer_;
  std::atomic<bool> closed_{false};
  std::atomic<int> dropEvery_{0};
  std::atomic<int> writes_{0};
  std::mutex mu_;
  base::Time deadline_{};
  std::vector<transport::Bytes> written_;
};

// Matching keys for the two ends of one handshake: (client's, server's).
inline std::pair<crypto::Keys, crypto::Keys> keyPair(uint8_t seed) {
  crypto::Key a{}, b{};
  a.fill(seed);
  b.fill(static_cast<uint8_t>(seed + 1));
  crypto::noise::CipherState ca(a), cb(b);
  return {*crypto::newKeys(&ca, &cb), *crypto::newKeys(&cb, &ca)};
}

}  // namespace halvik::session::testing
