// The Stack's state, shared by the stack's set-up and loops and the TCP and UDP forwarders.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "base/waitgroup.h"
#include "tun/config.h"
#include "tun/device.h"
#include "tun/live_streams.h"
#include "tun/lwip_thread.h"
#include "tun/packet_ring.h"
#include "tun/pinger.h"
#include "tun/tcp_index.h"
#include "tun/stack.h"
#include "tun/udp_flows.h"

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
}

struct tcp_pcb;
struct udp_pcb;
struct pbuf;

namespace halvik::tun {

class tcpConn;

// Inbound packets waiting for the lwIP thread: so many of the MTU, or fewer when the device
// hands out large TCP packets (about 4 MiB either way).
inline constexpr size_t kInboundSlots = 256;
inline constexpr size_t kInboundLargeSlots = 64;

struct Stack::impl {
  impl(std::shared_ptr<Device> d, Config c, FlowTimeouts t);

  Config cfg;
  FlowTimeouts timeouts;
  std::shared_ptr<Device> dev;
  // The longest packet the device takes and gives when it segments TCP itself; 0 otherwise.
  size_t large;
  lwipThread lt;
  packetRing in;
  std::vector<uint8_t> outBuf;  // the packet being written; lwIP thread only
  struct netif nif {};
  tcp_pcb* listener = nullptr;  // lwIP thread only
  bool stopping = false;        // lwIP thread only
  tcpIndex conns;               // the listener's pcbs; lwIP thread only
  pinger pings;
  std::thread reader;
  base::WaitGroup tasks;  // relays of TCP connections, threads of blocking streams
  liveStreams relayed;    // the streams those relays use
  udpFlows udp;           // lwIP thread but where it says
  std::once_flag once;

  base::Error setUp();  // on the lwIP thread
  void shutDown();      // on the lwIP thread
  void readLoop();
  void drainInbound();  // on the lwIP thread
  void emit(pbuf* p);
  void raiseMSS(tcp_pcb* pcb) const;  // on the lwIP thread

  bool direct(uint16_t port, const base::IPAddr& addr) const;
  bool refused(uint16_t port, const base::IPAddr& addr) const;
  void logf(const std::string& line) const { cfg.Logf(line); }

  // TCP forwarding (forward_tcp.cpp).
  base::Error listen();
  bool admitSYN(uint16_t port, const base::IPAddr& addr);
  void onTCP(tcp_pcb* pcb);
  void serveTCP(std::shared_ptr<tcpConn> conn, base::IPAddr addr, uint16_t port);
  // UDP forwarding (forward_udp.cpp).
  udp_pcb* onUDP(uint16_t srcPort, uint16_t dstPort);

  // The running stack; lwIP's hooks reach it through this.
  static std::atomic<impl*> active;
};

// The address as a value (lwIP keeps IPv4 in network order).
base::IPAddr ToIPAddr(const ip_addr_t& a);

}  // namespace halvik::tun
