// TCP forwarding: a listener that takes every address and port, admission at the SYN, and one
// relay per accepted connection to a session stream or a direct socket.
#include <fmt/format.h>

#include <new>

#include "tun/destination.h"
#include "tun/pipe.h"
#include "tun/spawn.h"
#include "tun/stack_impl.h"
#include "tun/tcp_conn.h"
#include "tun/tcpip_error.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "tun_lwip_hooks.h"
}

namespace halvik::tun {
namespace {

// Every pcb of the listener enters the stack's index at its passive open and leaves when lwIP
// frees it: segments find their pcb, and a SYN is admitted against the count of handshakes under
// way, without a walk over the pcbs. The pcb's extension slot points at its entry.
u8_t indexArgID() {
  static const u8_t id = tcp_ext_arg_alloc_id();
  return id;
}

void pcbFreed(u8_t, void* data) {
  if (auto* e = static_cast<tcpIndex::entry*>(data)) e->index->freed(e);
}

err_t passiveOpen(u8_t id, tcp_pcb_listen* lpcb, tcp_pcb* cpcb) {
  auto* s = static_cast<Stack::impl*>(lpcb->ext_args[id].data);
  static const tcp_ext_arg_callbacks indexed = {&pcbFreed, nullptr};
  tcp_pcb* replaced = nullptr;
  tcpIndex::entry* e;
  try {
    e = s->conns.add(cpcb, &replaced);
  } catch (const std::bad_alloc&) {
    return ERR_MEM;  // lwIP drops the new pcb; the machine sends its SYN again
  }
  if (replaced) tcp_ext_arg_set(replaced, id, nullptr);  // a pcb of the same pair in TIME-WAIT
  tcp_ext_arg_set_callbacks(cpcb, id, &indexed);
  tcp_ext_arg_set(cpcb, id, e);
  return ERR_OK;
}

// The handshake of an accepted pcb is over.
void handshakeDone(tcp_pcb* pcb) {
  if (auto* e = static_cast<tcpIndex::entry*>(tcp_ext_arg_get(pcb, indexArgID()))) e->index->accepted(e);
}

}  // namespace

base::Error Stack::impl::listen() {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return TcpipError(ERR_MEM);
  if (err_t e = tcp_bind(pcb, IP_ANY_TYPE, 0); e != ERR_OK) {
    tcp_close(pcb);
    return TcpipError(e);
  }
  static const tcp_ext_arg_callbacks listening = {nullptr, &passiveOpen};
  tcp_ext_arg_set_callbacks(pcb, indexArgID(), &listening);  // the listener takes these over
  tcp_ext_arg_set(pcb, indexArgID(), this);
  err_t e = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!l) {
    tcp_close(pcb);
    return TcpipError(e);
  }
  // Port 0 makes the listener take SYNs to every port (bridge.patch).
  l->local_port = 0;
  tcp_arg(l, this);
  tcp_accept(l, [](void* arg, tcp_pcb* newpcb, err_t err) -> err_t {
    if (err != ERR_OK || !newpcb) return ERR_VAL;
    auto* s = static_cast<Stack::impl*>(arg);
    handshakeDone(newpcb);
    if (s->stopping) {
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
    s->onTCP(newpcb);
    return ERR_OK;
  });
  listener = l;
  return {};
}

bool Stack::impl::admitSYN(uint16_t port, const base::IPAddr& addr) {
  return !stopping && !refused(port, addr) && conns.handshakes() < kMaxHandshakes;
}

void Stack::impl::onTCP(tcp_pcb* pcb) {
  base::IPAddr addr = ToIPAddr(pcb->local_ip);
  uint16_t port = pcb->local_port;
  raiseMSS(pcb);
  auto conn = tcpConn::Attach(lt, pcb);
  if (!spawn(tasks, [this, conn, addr, port] { serveTCP(conn, addr, port); })) conn->Close();
}

void Stack::impl::serveTCP(std::shared_ptr<tcpConn> conn, base::IPAddr addr, uint16_t port) {
  std::string destination = HostPort(addr, port);
  if (direct(port, addr)) {
    auto sock = cfg.DialDirect("tcp", destination);
    if (!sock) {
      conn->Close();
      return;
    }
    auto st = SocketStream(std::move(*sock));
    liveStreams::guard live(relayed, st);
    Pipe(*conn, *st);
    return;
  }
  auto st = cfg.Dial(destination);
  if (!st) {
    logf(fmt::format("tcp {}: {}", destination, st.error()));
    conn->Close();
    return;
  }
  // A stream that can be driven by its readiness is relayed from the lwIP thread, and this
  // thread ends here; any other takes two blocking threads.
  if (auto poll = std::dynamic_pointer_cast<PollStream>(*st)) {
    conn->Pump(std::move(poll));
    return;
  }
  liveStreams::guard live(relayed, *st);
  Pipe(*conn, **st);
}

}  // namespace halvik::tun

// Every segment that found a pcb. A SYN to the forwarding listener is refused with a reset
// (IPv6 while it is not carried), held back while too many handshakes are under way (the
// machine sends it again), or let through to lwIP, which answers with a SYN-ACK.
extern "C" err_t tun_tcp_inpacket(struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t, u16_t, u8_t*,
                                  struct pbuf* p) {
  using halvik::tun::Stack;
  Stack::impl* s = Stack::impl::active.load(std::memory_order_relaxed);
  if (!s || pcb != s->listener) return ERR_OK;
  u8_t flags = TCPH_FLAGS(hdr);
  if (!(flags & TCP_SYN) || (flags & (TCP_ACK | TCP_RST))) return ERR_OK;
  // lwIP has turned the header's ports and numbers into host order by now.
  halvik::base::IPAddr addr = halvik::tun::ToIPAddr(*ip_current_dest_addr());
  uint16_t port = hdr->dest;
  if (s->admitSYN(port, addr)) return ERR_OK;
  if (!s->stopping && s->refused(port, addr))
    tcp_rst(pcb, 0, hdr->seqno + p->tot_len + 1, ip_current_dest_addr(), ip_current_src_addr(),
            hdr->dest, hdr->src);
  return ERR_ABRT;
}

// A segment's pcb from the index: *walk = 0 when the index knows the answer (the pcb, or none
// for a new connection's SYN), 1 when lwIP should look through its active pcbs itself.
extern "C" struct tcp_pcb* tun_tcp_find_active(const ip_addr_t* src, u16_t sport, const ip_addr_t* dst,
                                               u16_t dport, int syn, int* walk) {
  using halvik::tun::Stack;
  *walk = 1;
  Stack::impl* s = Stack::impl::active.load(std::memory_order_relaxed);
  if (!s) return nullptr;
  tcp_pcb* pcb = s->conns.find(src, sport, dst, dport);
  if (!pcb) {
    if (syn) *walk = 0;
    return nullptr;
  }
  // An entry in TIME-WAIT, or one bound to an interface, is left to lwIP's own lists.
  if (pcb->state == TIME_WAIT || pcb->state == CLOSED || pcb->state == LISTEN ||
      pcb->netif_idx != NETIF_NO_INDEX)
    return nullptr;
  *walk = 0;
  return pcb;
}
