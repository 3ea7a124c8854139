#include "tun/tcp_index.h"

extern "C" {
#include "lwip/tcp.h"
}

namespace halvik::tun {

tcpIndex::key tcpIndex::keyOf(const ip_addr_t* remote, uint16_t remotePort, const ip_addr_t* local,
                              uint16_t localPort) {
  key k;
  static_assert(sizeof(key) == 38, "a key has no padding");
  std::memset(&k, 0, sizeof(k));
  const auto copy = [](uint8_t* to, const ip_addr_t* a) {
    if (IP_IS_V6(a))
      std::memcpy(to, ip_2_ip6(a)->addr, 16);
    else
      std::memcpy(to, &ip_2_ip4(a)->addr, 4);
  };
  copy(k.remote, remote);
  copy(k.local, local);
  k.remotePort = remotePort;
  k.localPort = localPort;
  k.v6 = IP_IS_V6(local) ? 1 : 0;
  return k;
}

size_t tcpIndex::keyHash::operator()(const key& k) const {
  // FNV-1a over the bytes: cheap, and the pairs of one machine differ mostly in their ports.
  uint64_t h = 1469598103934665603ull;
  const auto* b = reinterpret_cast<const uint8_t*>(&k);
  for (size_t i = 0; i < sizeof(k); i++) h = (h ^ b[i]) * 1099511628211ull;
  return size_t(h);
}

tcpIndex::entry* tcpIndex::add(tcp_pcb* pcb, tcp_pcb** replaced) {
  auto [it, fresh] = map_.try_emplace(keyOf(&pcb->remote_ip, pcb->remote_port, &pcb->local_ip, pcb->local_port));
  *replaced = nullptr;
  if (!fresh) {
    *replaced = it->second.pcb;
    if (it->second.handshake) --handshakes_;
  }
  it->second = entry{pcb, this, true};
  ++handshakes_;
  return &it->second;
}

void tcpIndex::accepted(entry* e) {
  if (!e->handshake) return;
  e->handshake = false;
  --handshakes_;
}

void tcpIndex::freed(entry* e) {
  accepted(e);
  tcp_pcb* pcb = e->pcb;
  map_.erase(keyOf(&pcb->remote_ip, pcb->remote_port, &pcb->local_ip, pcb->local_port));
}

tcp_pcb* tcpIndex::find(const ip_addr_t* remote, uint16_t remotePort, const ip_addr_t* local,
                        uint16_t localPort) const {
  auto it = map_.find(keyOf(remote, remotePort, local, localPort));
  return it == map_.end() ? nullptr : it->second.pcb;
}

}  // namespace halvik::tun
