// The bridge's TCP connections by address pair, so that a segment finds its pcb without lwIP's
// walk over every active one (bridge.patch asks through tun_tcp_find_active). A pcb enters at
// its passive open, which is how every pcb of the bridge begins, and leaves when lwIP frees it;
// the entry also tells whether its handshake is still under way. lwIP thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

extern "C" {
#include "lwip/ip_addr.h"
}

struct tcp_pcb;

namespace halvik::tun {

class tcpIndex {
 public:
  struct entry {
    tcp_pcb* pcb;
    tcpIndex* index;
    bool handshake;  // counted among the handshakes under way
  };
  // The entry of a new pcb, whose handshake is under way; it stays where it is until freed.
  // *replaced: the pcb whose entry of the same pair this one takes over, or null.
  entry* add(tcp_pcb* pcb, tcp_pcb** replaced);
  // The handshake is over (once).
  void accepted(entry* e);
  // lwIP frees the entry's pcb.
  void freed(entry* e);
  // The pcb of the pair, if one is known.
  tcp_pcb* find(const ip_addr_t* remote, uint16_t remotePort, const ip_addr_t* local,
                uint16_t localPort) const;
  int handshakes() const { return handshakes_; }
  size_t size() const { return map_.size(); }

 private:
  struct key {  // 38 bytes
    uint8_t remote[16], local[16];
    uint16_t remotePort, localPort;
    uint8_t v6;
    uint8_t unused;  // no padding: keys compare and hash as bytes
    bool operator==(const key& o) const { return std::memcmp(this, &o, sizeof(key)) == 0; }
  };
  struct keyHash {
    size_t operator()(const key& k) const;
  };
  static key keyOf(const ip_addr_t* remote, uint16_t remotePort, const ip_addr_t* local, uint16_t localPort);

  std::unordered_map<key, entry, keyHash> map_;
  int handshakes_ = 0;
};

}  // namespace halvik::tun
