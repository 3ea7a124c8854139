// A connection handed out as a unique transport::Conn while the test keeps the end it forwards
// to (a dialer's product is owned by its caller; the test still reaches the same end).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "transport/transport.h"

namespace halvik::testing {

class sharedConn final : public transport::Conn {
 public:
  explicit sharedConn(std::shared_ptr<transport::Conn> c) : c_(std::move(c)) {}
  base::Error Close() override { return c_->Close(); }
  transport::Kind kind() const override { return c_->kind(); }
  int MaxPacketSize() const override { return c_->MaxPacketSize(); }
  base::Result<transport::Bytes> ReadPacket() override { return c_->ReadPacket(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error WritePacket(std::span<const uint8_t> p) override { return c_->WritePacket(p); }

  static std::unique_ptr<transport::Conn> of(std::shared_ptr<transport::Conn> c) {
    return std::make_unique<sharedConn>(std::move(c));
  }

 private:
  std::shared_ptr<transport::Conn> c_;
};

}  // namespace halvik::testing
