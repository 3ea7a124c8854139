/* Hooks that lwIP calls into the packet bridge (see bridge.patch). */
#ifndef HALVIK_TUN_LWIP_HOOKS_H
#define HALVIK_TUN_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/err.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
struct tcp_pcb;
struct tcp_hdr;
struct udp_pcb;

/* Every TCP segment that found a pcb; ERR_OK lets lwIP process it. The bridge uses it to refuse
 * or hold back new connections at the SYN. */
err_t tun_tcp_inpacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len,
                       u8_t* opt2, struct pbuf* p);
/* The active pcb of a segment from the bridge's index, or NULL; *walk = 1 when lwIP is to look
 * through its active pcbs itself. syn: the segment opens a connection (SYN without ACK). */
struct tcp_pcb* tun_tcp_find_active(const ip_addr_t* src, u16_t sport, const ip_addr_t* dst, u16_t dport,
                                    int syn, int* walk);
/* A UDP datagram that no pcb owns; returns a new pcb that takes it, or NULL. */
struct udp_pcb* tun_udp_unmatched(struct pbuf* p, struct netif* inp, u16_t src, u16_t dest);

/* TCP packets longer than the MTU go to the interface whole, not fragmented: lwIP makes them
 * only for connections whose MSS the bridge raised because the device segments them. */
#define LWIP_HOOK_IP_OUTPUT_WHOLE(proto) ((proto) == 6)

#define LWIP_HOOK_TCP_INPACKET_PCB tun_tcp_inpacket
#define LWIP_HOOK_UDP_UNMATCHED tun_udp_unmatched

#ifdef __cplusplus
}
#endif

#endif /* HALVIK_TUN_LWIP_HOOKS_H */
