#include <cerrno>

#include "transport/dialer.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr int kUDPMaxPacketSize = 1350;
constexpr size_t kUDPReadBuffer = 2048;
constexpr int kUDPSocketBuffer = 4 << 20;
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;  // below the largest UDP payload

// The errors of a segmented send that mean the socket cannot segment (nothing was sent).
bool segmentingRefused(const base::Error& err) {
  const auto* se = base::As<base::SysError>(err);
  return se && (se->code() == EIO || se->code() == EINVAL || se->code() == EOPNOTSUPP ||
                se->code() == ENOPROTOOPT);
}

class udpConn final : public Conn {
 public:
  explicit udpConn(base::Socket c) : c_(std::move(c)) {}

  base::Error Close() override { return c_.Close(); }
  Kind kind() const override { return Kind::Datagram; }
  int MaxPacketSize() const override { return kUDPMaxPacketSize; }
  std::string RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return c_.SetDeadline(t); }
  base::Error WritePacket(std::span<const uint8_t> p) override { return c_.Send(p); }

  // Runs of equal-sized datagrams (the last may be shorter) leave with one segmented send.
  base::Error WritePackets(std::span<const std::span<const uint8_t>> ps) override {
    while (!ps.empty()) {
      size_t n = 1;
      if (segmenting_ && !ps[0].empty()) {  // an empty datagram cannot be a segment size
        const size_t seg = ps[0].size();
        while (n < ps.size() && n < kMaxSegments && ps[n].size() <= seg && ps[n - 1].size() == seg &&
               (n + 1) * seg <= kMaxSegmentedBytes)
          n++;
      }
      if (n == 1) {
        if (base::Error err = c_.Send(ps[0])) return err;
      } else if (base::Error err = c_.SendSegmented(ps.first(n))) {
        if (!segmentingRefused(err)) return err;
        segmenting_ = false;  // the socket or its device cannot: one datagram per call from now on
        continue;
      }
      ps = ps.subspan(n);
    }
    return {};
  }

  // A datagram longer than the read buffer cannot be one of ours; it is dropped and the next
  // one read.
  base::Result<Bytes> ReadPacket() override {
    Bytes p;
    if (base::Error err = ReadPacketInto(p)) return err;
    return p;
  }

  base::Error ReadPacketInto(Bytes& p) override {
    p.resize(kUDPReadBuffer);
    for (;;) {
      bool truncated = false;
      auto n = c_.Recv(p, &truncated);
      if (!n) return n.error();
      if (truncated) continue;
      p.resize(*n);
      return {};
    }
  }

 private:
  base::Socket c_;
  bool segmenting_ = true;  // written by the one writer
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
