#include "tun/stack.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "base/event.h"
#include "base/thread_name.h"
#include "tun/stack_impl.h"
#include "tun/tcp_conn.h"
#include "tun/tcpip_error.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

namespace halvik::tun {

std::atomic<Stack::impl*> Stack::impl::active{nullptr};

namespace {

constexpr int kDefaultMTU = 1500;
// Room beyond the MTU in every packet buffer.
constexpr size_t kSlack = 64;

const base::Error errBusy = base::New("tun: another stack is running in this process");
const base::Error errNoDial = base::New("tun: config has no Dial");

err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
  static_cast<Stack::impl*>(nif->state)->emit(p);
  return ERR_OK;
}

err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
  static_cast<Stack::impl*>(nif->state)->emit(p);
  return ERR_OK;
}

err_t netifInit(struct netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'n';
  nif->output = output4;
  nif->output_ip6 = output6;
  nif->flags = 0;  // raw IP: no link layer, no ARP, no neighbour discovery
  return ERR_OK;
}

Config withDefaults(Config c) {
  if (c.MTU == 0) c.MTU = kDefaultMTU;
  if (!c.Logf) c.Logf = [](const std::string&) {};
  return c;
}

size_t largePackets(const Device& d, int mtu) {
  size_t n = std::min<size_t>(d.MaxPacket(), 0xffff);  // lwIP's packet length is 16 bits
  return n > static_cast<size_t>(mtu) ? n : 0;
}

}  // namespace

base::IPAddr ToIPAddr(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
    return base::IPAddr::V6(b);
  }
  return base::IPAddr::V4(lwip_ntohl(ip_2_ip4(&a)->addr));
}

Stack::impl::impl(std::shared_ptr<Device> d, Config c, FlowTimeouts t)
    : cfg(withDefaults(std::move(c))),
      timeouts(t),
      dev(std::move(d)),
      large(largePackets(*dev, cfg.MTU)),
      in(large ? kInboundLargeSlots : kInboundSlots, (large ? large : cfg.MTU) + kSlack),
      outBuf(large ? large : cfg.MTU + kSlack),
      pings(cfg.Dial, cfg.Logf, [dev = dev](std::span<const uint8_t> p) { (void)dev->Write(p); }),
      udp(lt, &nif, cfg, timeouts, tasks) {}

base::Error Stack::impl::setUp() {
  if (!netif_add_noaddr(&nif, this, netifInit, ip_input)) return TcpipError(ERR_IF);
  nif.mtu = static_cast<u16_t>(cfg.MTU);
  netif_set_default(&nif);
  netif_set_up(&nif);
  netif_set_link_up(&nif);
  if (auto err = listen()) {
    netif_remove(&nif);
    return err;
  }
  return {};
}

void Stack::impl::shutDown() {
  stopping = true;
  if (listener) {
    tcp_arg(listener, nullptr);
    tcp_accept(listener, nullptr);
    tcp_close(listener);
    listener = nullptr;
  }
  // Every connection: relays see the error, timers and buffers go.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  udp.endAll();
  while (udp_pcbs) udp_remove(udp_pcbs);
  netif_remove(&nif);
}

// Written from the lwIP thread at once: the device's Write does not wait (a full adapter loses
// the packet, as a busy link would, and the stack's retransmission recovers TCP).
void Stack::impl::emit(struct pbuf* p) {
  if (p->tot_len > outBuf.size()) return;
  pbuf_copy_partial(p, outBuf.data(), p->tot_len, 0);
  (void)dev->Write(std::span<const uint8_t>(outBuf.data(), p->tot_len));
}

// With a device that segments TCP itself, a new connection's segments may be as long as the
// device takes; the device cuts them to the MTU. A machine that announced a smaller MSS than
// the MTU allows keeps its segments.
void Stack::impl::raiseMSS(tcp_pcb* pcb) const {
  if (!large) return;
  u16_t headers = (IP_IS_V6_VAL(pcb->remote_ip) ? 40 : 20) + 20;
  if (pcb->mss + headers < std::min(cfg.MTU, TCP_MSS + 40)) return;
  pcb->mss = static_cast<u16_t>(large - headers);
}

void Stack::impl::drainInbound() {
  while (auto i = in.TryNext()) {
    auto pkt = in.Packet(*i);
    // A buffer of the packet's exact length: the stack may hold on to it.
    pbuf* p = stopping ? nullptr : pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (p) {
      pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
      // lwIP checks only what the device has not.
      constexpr u16_t byDevice = NETIF_CHECKSUM_CHECK_TCP | NETIF_CHECKSUM_CHECK_UDP;
      NETIF_SET_CHECKSUM_CTRL(&nif, in.Marked(*i) ? NETIF_CHECKSUM_ENABLE_ALL & ~byDevice
                                                  : NETIF_CHECKSUM_ENABLE_ALL);
      if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
    }
    in.Release(*i);
  }
}

void Stack::impl::readLoop() {
  base::NameThread("halvik-tunread");
  for (;;) {
    auto slot = in.Take();
    if (!slot) break;
    auto buf = in.Slot(*slot);
    auto n = dev->Read(buf);
    if (!n) {
      in.Release(*slot);
      break;
    }
    auto pkt = buf.first(*n);
    int version = pkt.empty() ? 0 : pkt[0] >> 4;
    if ((version == 4 && pings.handle(pkt)) || (version != 4 && version != 6)) {
      in.Release(*slot);
      continue;
    }
    in.Fill(*slot, pkt.size(), dev->LastChecked());
    if (!lt.RunIfIdle([this] { drainInbound(); })) lt.Wake();
  }
}

bool Stack::impl::direct(uint16_t port, const base::IPAddr& addr) const {
  return cfg.Direct && cfg.DialDirect && cfg.Direct(addr, port);
}

bool Stack::impl::refused(uint16_t port, const base::IPAddr& addr) const {
  return addr.is6() && cfg.NoIPv6 && cfg.NoIPv6() && !direct(port, addr);
}

Stack::Stack(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

Stack::~Stack() { Close(); }

UDPCounts Stack::UDP() const { return {impl_->udp.count(), impl_->udp.dropped()}; }

base::Error Stack::Close() {
  impl& s = *impl_;
  std::call_once(s.once, [&s] {
    s.dev->Close();
    s.pings.close();
    // Once shutDown has run no new relay can start, so the wait below is for all of them.
    base::Event down;
    if (s.lt.Call([&s, &down] {
          s.shutDown();
          down.Set();
        }))
      down.Wait();
    s.in.Close();
    s.reader.join();
    s.relayed.closeAll();
    s.udp.stop();
    s.tasks.Wait();
    s.pings.wait();
    s.lt.Stop();
    impl::active.store(nullptr);
  });
  return {};
}

base::Result<std::unique_ptr<Stack>> Start(std::shared_ptr<Device> dev, Config cfg,
                                           FlowTimeouts timeouts) {
  if (!cfg.Dial) return errNoDial;
  auto s = std::make_unique<Stack::impl>(std::move(dev), std::move(cfg), timeouts);
  Stack::impl* none = nullptr;
  if (!Stack::impl::active.compare_exchange_strong(none, s.get())) return errBusy;
  auto* raw = s.get();
  raw->lt.Start([raw] { raw->drainInbound(); });
  // Set-up runs on the lwIP thread like every other lwIP call.
  std::promise<base::Error> done;
  raw->lt.Call([raw, &done] { done.set_value(raw->setUp()); });
  if (auto err = done.get_future().get()) {
    raw->lt.Stop();
    Stack::impl::active.store(nullptr);
    return err;
  }
  raw->reader = std::thread([raw] { raw->readLoop(); });
  return std::make_unique<Stack>(std::move(s));
}

}  // namespace halvik::tun
