/* lwIP build options of the packet bridge: NO_SYS mode driven by the bridge's own stack thread,
 * heap-backed memory, IPv4 and IPv6, TCP with window scaling and 4 MiB buffers, and the
 * changes of bridge.patch.
 *
 * lwIP 2.1 has no TCP SACK and no automatic tuning of its buffers: the receive window is
 * offered at its full 4 MiB from the start, and memory is taken only for data actually held
 * (received and not yet read by the relay, or written and not yet acknowledged). */
#ifndef HALVIK_LWIPOPTS_H
#define HALVIK_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_TIMERS 1

/* Memory comes from the C heap; pool counts below only satisfy lwIP's compile-time checks. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
/* Connections at once: a browser-heavy desktop holds ten thousand and more (with
 * MEMP_MEM_MALLOC each pcb is taken from the heap only while it is in use). */
#define MEMP_NUM_TCP_PCB 16384
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 4096
#define MEMP_NUM_TCP_SEG 16384
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 64
#define PBUF_POOL_SIZE 256

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
#define IPV6_FRAG_COPYHEADER 1  /* 64-bit pointers do not fit the fragment header */
#define IP_DEFAULT_TTL 64

/* Connections and datagrams to every address, answered from that address. */
#define LWIP_ACCEPT_ANY_DESTINATION 1
#define SO_REUSE 1
#define LWIP_HOOK_FILENAME "tun_lwip_hooks.h"
/* The route table: 0.0.0.0/0 through the one interface, which has no IPv4 address (IPv6
 * routes to the only interface already). */
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) (netif_default)

#define LWIP_UDP 1
#define LWIP_TCP 1
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (4 * 1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS 4096
#define TCP_LISTEN_BACKLOG 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 1
#define LWIP_CALLBACK_API 1
#define LWIP_TCP_PCB_NUM_EXT_ARGS 2  /* tells a connection, and the count of handshakes, when lwIP frees a pcb */
#define TCP_WND_UPDATE_THRESHOLD (64 * 1024)

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_STATS 0
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1  /* no second check of what the device made or checked */
#define LWIP_CHKSUM_ALGORITHM 3  /* lwIP's word-at-a-time sum, the fastest of its three */
#define LWIP_DEBUG 0

#endif /* HALVIK_LWIPOPTS_H */
