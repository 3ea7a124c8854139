#include "server/lingering_conn.h"

namespace halvik::server {

namespace {

class lingeringConn final : public transport::Conn {
 public:
  explicit lingeringConn(std::shared_ptr<transport::Conn> inner) : inner_(std::move(inner)) {}
  // The last owner drains what no reader did; no other call can run any more.
  ~lingeringConn() override {
    if (closing_ && !drained_) drain();
    (void)inner_->Close();
  }

  base::Error Close() override {
    if (closing_.exchange(true)) return base::ErrClosed;
    return inner_->SetDeadline(base::Now() + kCloseLinger);
  }
  transport::Kind kind() const override { return inner_->kind(); }
  int MaxPacketSize() const override { return inner_->MaxPacketSize(); }
  base::Result<transport::Bytes> ReadPacket() override {
    auto p = inner_->ReadPacket();
    if (!closing_) return p;
    drain();
    return base::ErrClosed;
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override {
    if (closing_) return {};  // the linger time stays
    return inner_->SetDeadline(t);
  }
  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (closing_) return base::ErrClosed;
    return inner_->WritePacket(p);
  }
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override {
    if (closing_) return base::ErrClosed;
    return inner_->WritePackets(ps);
  }

 private:
  // Reads and discards until the client's end or the linger time, then closes; by the one
  // reader.
  void drain() {
    while (inner_->ReadPacket()) {
    }
    (void)inner_->Close();
    drained_ = true;
  }

  std::shared_ptr<transport::Conn> inner_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> drained_{false};
};

}  // namespace

std::shared_ptr<transport::Conn> lingerOnClose(std::shared_ptr<transport::Conn> inner) {
  return std::make_shared<lingeringConn>(std::move(inner));
}

}  // namespace halvik::server
