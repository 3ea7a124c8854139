#include <mutex>

#include "base/error.h"
#include "transport/buffered_reader.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr int kTCPMaxPacketSize = 16448;
constexpr size_t kReadBuffer = 65536;

base::Socket* socketOf(ByteStream& c) {
  auto* s = dynamic_cast<SocketStream*>(&c);
  return s ? &s->socket() : nullptr;
}

class tcpConn final : public Conn {
 public:
  explicit tcpConn(std::unique_ptr<ByteStream> c)
      : c_(std::move(c)), r_(*c_, kReadBuffer), sock_(socketOf(*c_)) {
    if (sock_) (void)sock_->SetNoDelay(true);  // fails harmlessly on non-TCP sockets
  }

  base::Error Close() override { return c_->Close(); }
  Kind kind() const override { return Kind::Stream; }
  int MaxPacketSize() const override { return kTCPMaxPacketSize; }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }

  base::Result<Bytes> ReadPacket() override {
    if (base::Error err = r_.ReadFull(hdr_)) return err;
    return r_.ReadBytes(size_t(hdr_[0]) << 8 | hdr_[1]);
  }

  base::Error ReadPacketInto(Bytes& p) override {
    if (base::Error err = r_.ReadFull(hdr_)) return err;
    p.resize(size_t(hdr_[0]) << 8 | hdr_[1]);
    return r_.ReadFull(p);
  }

  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (p.size() > kMaxFramedPacket)
      return base::New(fmt::format("packet of {} bytes exceeds {}", p.size(), kMaxFramedPacket));
    std::lock_guard<std::mutex> lock(wmu_);
    hdrOut_[0] = uint8_t(p.size() >> 8);
    hdrOut_[1] = uint8_t(p.size());
    // A socket takes prefix and packet in one gathered write; other streams get one buffer,
    // kept under wmu_ so that no packet allocates.
    if (sock_) return sock_->Write(hdrOut_, p);
    frame_.resize(p.size() + 2);
    std::copy(hdrOut_.begin(), hdrOut_.end(), frame_.begin());
    std::copy(p.begin(), p.end(), frame_.begin() + 2);
    return c_->Write(frame_);
  }

 private:
  std::unique_ptr<ByteStream> c_;
  BufferedReader r_;  // used by the one reader thread only
  std::array<uint8_t, 2> hdr_{};
  base::Socket* const sock_;  // c_'s socket when c_ is one, else null
  std::mutex wmu_;
  std::array<uint8_t, 2> hdrOut_{};  // guarded by wmu_
  Bytes frame_;                      // guarded by wmu_
};

}  // namespace

std::unique_ptr<Conn> NewTCPConn(std::unique_ptr<ByteStream> c) {
  return std::make_unique<tcpConn>(std::move(c));
}

std::unique_ptr<Conn> NewTCPConn(base::Socket c) {
  return NewTCPConn(std::make_unique<SocketStream>(std::move(c)));
}

}  // namespace halvik::transport
