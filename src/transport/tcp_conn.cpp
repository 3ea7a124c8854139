#include <mutex>

#include "base/error.h"
#include "transport/buffered_reader.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr int kTCPMaxPacketSize = 16448;
constexpr size_t kReadBuffer = 65536;

class tcpConn final : public Conn {
 public:
  explicit tcpConn(std::unique_ptr<ByteStream> c) : c_(std::move(c)), r_(*c_, kReadBuffer) {}

  base::Error Close() override { return c_->Close(); }
  Kind kind() const override { return Kind::Stream; }
  int MaxPacketSize() const override { return kTCPMaxPacketSize; }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }

  base::Result<Bytes> ReadPacket() override {
    if (base::Error err = r_.ReadFull(hdr_)) return err;
    Bytes p(size_t(hdr_[0]) << 8 | hdr_[1]);
    if (base::Error err = r_.ReadFull(p)) return err;
    return p;
  }

  base::Error WritePacket(std::span<const uint8_t> p) override {
    if (p.size() > kMaxFramedPacket)
      return base::New(fmt::format("packet of {} bytes exceeds {}", p.size(), kMaxFramedPacket));
    // The frame is built in a buffer kept under wmu_, so that it leaves in one write without an
    // allocation per packet.
    std::lock_guard<std::mutex> lock(wmu_);
    frame_.resize(p.size() + 2);
    frame_[0] = uint8_t(p.size() >> 8);
    frame_[1] = uint8_t(p.size());
    std::copy(p.begin(), p.end(), frame_.begin() + 2);
    return c_->Write(frame_);
  }

 private:
  std::unique_ptr<ByteStream> c_;
  BufferedReader r_;  // used by the one reader thread only
  std::array<uint8_t, 2> hdr_{};
  std::mutex wmu_;
  Bytes frame_;  // guarded by wmu_
};

}  // namespace

std::unique_ptr<Conn> NewTCPConn(std::unique_ptr<ByteStream> c) {
  return std::make_unique<tcpConn>(std::move(c));
}

std::unique_ptr<Conn> NewTCPConn(base::Socket c) {
  (void)c.SetNoDelay(true);
  return NewTCPConn(std::make_unique<SocketStream>(std::move(c)));
}

}  // namespace halvik::transport
