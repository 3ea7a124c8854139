// What the UDP flow tests read back from the fake device: the stack's datagrams to the machine.
#pragma once

#include <optional>

#include "support/packets.h"

namespace halvik::tun::testpkt {

struct UDPReply {
  Parsed ip;
  uint16_t sport = 0, dport = 0;
  Bytes data;
};

// The next UDP datagram the stack sent, skipping other packets; none within wait.
inline std::optional<UDPReply> nextUDPReply(FakeDevice& dev, base::Duration wait) {
  auto until = base::Now() + wait;
  while (base::Now() < until) {
    auto pkt = dev.Next(until - base::Now());
    if (!pkt) break;
    auto p = parse(*pkt);
    if (!p || p->proto != 17 || p->payload.size() < 8) continue;
    return UDPReply{*p, get16(p->payload, 0), get16(p->payload, 2),
                    Bytes(p->payload.begin() + 8, p->payload.end())};
  }
  return std::nullopt;
}

// A datagram as one frame: its 2-byte length, then its bytes.
inline Bytes frame(const Bytes& d) {
  Bytes f{static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

}  // namespace halvik::tun::testpkt
