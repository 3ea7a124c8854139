// A session stream seen as the packet bridge's byte stream, so that the relay and the datagram
// framing work on it.
#pragma once

#include <memory>

#include "session/stream.h"
#include "tun/stream.h"

namespace halvik::core {

class sessionStream final : public tun::PollStream {
 public:
  explicit sessionStream(std::shared_ptr<session::Stream> s) : s_(std::move(s)) {}
  base::Error Close() override { return s_->Close(); }
  base::Error CloseWrite() override { return s_->CloseWrite(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto r = s_->Read(buf);
    if (r.n > 0) return r.n;
    return r.err ? r.err : base::ErrEOF;
  }
  base::Error Write(std::span<const uint8_t> bytes) override { return s_->Write(bytes).err; }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    auto r = s_->TryRead(buf);
    if (r.err) return r.err;
    return r.n;
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> bytes) override {
    auto r = s_->TryWrite(bytes);
    if (r.err) return r.err;
    return r.n;
  }
  void OnReady(std::function<void()> fn) override { s_->SetReadyHook(std::move(fn)); }
  session::Stream& raw() { return *s_; }

 private:
  std::shared_ptr<session::Stream> s_;
};

}  // namespace halvik::core
