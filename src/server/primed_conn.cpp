#include "server/primed_conn.h"

#include <optional>

namespace halvik::server {
namespace {

class primedConn final : public transport::Conn {
 public:
  primedConn(std::shared_ptr<transport::Conn> inner, transport::Bytes first)
      : inner_(std::move(inner)), first_(std::move(first)) {}

  base::Error Close() override { return inner_->Close(); }
  transport::Kind kind() const override { return inner_->kind(); }
  int MaxPacketSize() const override { return inner_->MaxPacketSize(); }
  // By the one reader, as every ReadPacket.
  base::Result<transport::Bytes> ReadPacket() override {
    if (first_) {
      transport::Bytes p = std::move(*first_);
      first_.reset();
      return p;
    }
    return inner_->ReadPacket();
  }
  base::Error ReadPacketInto(transport::Bytes& p) override {
    if (first_) {
      p = std::move(*first_);
      first_.reset();
      return {};
    }
    return inner_->ReadPacketInto(p);
  }
  base::Error ReadPacketView(transport::Bytes& scratch, std::span<const uint8_t>& p) override {
    if (first_) {
      scratch = std::move(*first_);
      first_.reset();
      p = scratch;
      return {};
    }
    return inner_->ReadPacketView(scratch, p);
  }
  bool Buffered() const override { return first_ || inner_->Buffered(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error WritePacket(std::span<const uint8_t> p) override { return inner_->WritePacket(p); }
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override {
    return inner_->WritePackets(ps);
  }

 private:
  const std::shared_ptr<transport::Conn> inner_;
  std::optional<transport::Bytes> first_;
};

}  // namespace

std::shared_ptr<transport::Conn> primeConn(std::shared_ptr<transport::Conn> inner, transport::Bytes first) {
  return std::make_shared<primedConn>(std::move(inner), std::move(first));
}

}  // namespace halvik::server
