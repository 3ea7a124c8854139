// UDP forwarding: a flow for each datagram that no endpoint owns, relayed over a session stream
// in datagram frames or over a direct socket (udp_flow.h).
#include "tun/destination.h"
#include "tun/stack_impl.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/udp.h"
#include "tun_lwip_hooks.h"
}

namespace halvik::tun {

udp_pcb* Stack::impl::onUDP(uint16_t srcPort, uint16_t dstPort) {
  if (stopping) return nullptr;
  base::IPAddr addr = ToIPAddr(*ip_current_dest_addr());
  if (refused(dstPort, addr)) return nullptr;
  bool viaDirect = direct(dstPort, addr);
  std::string destination = viaDirect ? HostPort(addr, dstPort) : UDPDestination(addr, dstPort);
  return udp.open(*ip_current_dest_addr(), dstPort, *ip_current_src_addr(), srcPort, dstPort == 53,
                  viaDirect, std::move(destination));
}

}  // namespace halvik::tun

extern "C" struct udp_pcb* tun_udp_unmatched(struct pbuf*, struct netif*, u16_t src, u16_t dest) {
  using halvik::tun::Stack;
  Stack::impl* s = Stack::impl::active.load(std::memory_order_relaxed);
  return s ? s->onUDP(src, dest) : nullptr;
}
