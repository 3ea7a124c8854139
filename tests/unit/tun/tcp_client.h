// A minimal TCP client for the unit tests: speaks to the bridge through a FakeDevice with
// segments built by hand, one connection at a time.
#pragma once

#include <chrono>
#include <optional>

#include "packets.h"

namespace halvik::tun::testpkt {

class TCPClient {
 public:
  TCPClient(FakeDevice& dev, base::IPAddr me, uint16_t myPort, base::IPAddr peer, uint16_t peerPort)
      : dev_(dev), me_(me), peer_(peer), myPort_(myPort), peerPort_(peerPort) {}

  // The MSS option that the SYN carries; none when 0.
  uint16_t mss = 0;

  void SendSYN() { send(SYN, {}, isn_, 0); }
  // The next segment of this connection from the stack, skipping other packets.
  std::optional<TCPSeg> Next(base::Duration wait = std::chrono::seconds(3)) {
    auto until = base::Now() + wait;
    while (base::Now() < until) {
      auto pkt = dev_.Next(until - base::Now());
      if (!pkt) break;
      auto p = parse(*pkt);
      if (!p || p->proto != 6 || p->src != peer_ || p->dst != me_) continue;
      TCPSeg t = parseTCP(p->payload);
      if (t.sport != peerPort_ || t.dport != myPort_) continue;
      last_ = *p;
      return t;
    }
    return std::nullopt;
  }
  // SYN, SYN-ACK, ACK; the SYN-ACK, or nothing when the stack did not answer with one.
  std::optional<TCPSeg> Handshake() {
    SendSYN();
    auto sa = Next();
    if (!sa || sa->flags != (SYN | ACK)) return sa;
    seq_ = isn_ + 1;
    ack_ = sa->seq + 1;
    send(ACK, {}, seq_, ack_);
    return sa;
  }
  void Send(const Bytes& data, uint8_t flags = ACK | PSH) {
    send(flags, data, seq_, ack_);
    seq_ += static_cast<uint32_t>(data.size()) + ((flags & FIN) ? 1 : 0);
  }
  // Collects the stack's data until n bytes arrived or a FIN, acknowledging as it goes; sets
  // *fin when the stack closed its side.
  Bytes Receive(size_t n, bool* fin = nullptr) {
    Bytes got;
    while (got.size() < n) {
      auto t = Next();
      if (!t) break;
      if (t->seq != ack_) continue;  // a retransmission
      got.insert(got.end(), t->data.begin(), t->data.end());
      ack_ += static_cast<uint32_t>(t->data.size());
      if (t->flags & FIN) {
        ++ack_;
        if (fin) *fin = true;
        send(ACK, {}, seq_, ack_);
        break;
      }
      if (!t->data.empty()) send(ACK, {}, seq_, ack_);
    }
    return got;
  }
  // Waits for the FIN of the stack (acknowledging it); false when none came.
  bool AwaitFIN() {
    bool fin = false;
    Receive(SIZE_MAX, &fin);
    return fin;
  }
  const Parsed& LastPacket() const { return last_; }
  uint32_t ISN() const { return isn_; }

 private:
  void send(uint8_t flags, const Bytes& data, uint32_t seq, uint32_t ack) {
    TCPSeg t;
    t.sport = myPort_;
    t.dport = peerPort_;
    t.seq = seq;
    t.ack = ack;
    t.flags = flags;
    t.data = data;
    if ((flags & SYN) && mss)
      t.options = {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
    dev_.Inject(tcpPacket(me_, peer_, t));
  }

  FakeDevice& dev_;
  base::IPAddr me_, peer_;
  uint16_t myPort_, peerPort_;
  uint32_t isn_ = 1000, seq_ = 0, ack_ = 0;
  Parsed last_;
};

}  // namespace halvik::tun::testpkt
