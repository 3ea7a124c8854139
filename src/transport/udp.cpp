#include <cerrno>

#include "transport/coalesced_reader.h"
#include "transport/dialer.h"
#include "transport/segmented_writer.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr int kUDPMaxPacketSize = 1350;
constexpr size_t kUDPReadBuffer = 2048;
constexpr int kUDPSocketBuffer = 4 << 20;

class udpConn final : public Conn {
 public:
  explicit udpConn(base::Socket c) : c_(std::move(c)) {
    (void)c_.SetReceiveCoalescing();  // the server's segmented sends come in whole
  }

  base::Error Close() override { return c_.Close(); }
  Kind kind() const override { return Kind::Datagram; }
  int MaxPacketSize() const override { return kUDPMaxPacketSize; }
  std::string RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_.SetDeadline(t); }
  base::Error WritePacket(std::span<const uint8_t> p) override { return c_.Send(p); }

  // Runs of equal-sized datagrams (the last may be shorter) leave with one segmented send.
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override {
    return writer_.Write(c_, ps);
  }

  // A datagram longer than the read buffer cannot be one of ours; it is dropped and the next
  // one read.
  base::Result<Bytes> ReadPacket() override {
    Bytes p;
    p.reserve(kUDPReadBuffer);  // room for any datagram of ours, as the caller may grow it
    if (base::Error err = ReadPacketInto(p)) return err;
    return p;
  }

  base::Error ReadPacketInto(Bytes& p) override { return reader_.Next(c_, p, &readWait_); }
  base::Error ReadPacketView(Bytes&, std::span<const uint8_t>& p) override {
    return reader_.NextView(c_, p, &readWait_);
  }
  bool Buffered() const override { return reader_.Buffered(); }
  bool OnReadWait(std::function<void()> f) override {
    readWait_ = std::move(f);
    return true;
  }

 private:
  base::Socket c_;
  SegmentedWriter writer_;  // used by the one writer
  CoalescedReader reader_{kUDPReadBuffer};  // used by the one reader
  std::function<void()> readWait_;           // the reader's
};

}  // namespace

base::Result<std::unique_ptr<Conn>> UDP::Dial(const base::Context& ctx) const {
  auto s = base::DialUDP(ctx, Addr, newDialer(Local));
  if (!s) return s.error();
  (void)s->SetReadBuffer(kUDPSocketBuffer);
  (void)s->SetWriteBuffer(kUDPSocketBuffer);
  return NewUDPConn(std::move(*s));
}

std::unique_ptr<Conn> NewUDPConn(base::Socket c) { return std::make_unique<udpConn>(std::move(c)); }

}  // namespace halvik::transport
