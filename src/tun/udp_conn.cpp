#include "tun/udp_conn.h"

#include <cstring>

#include "tun/tcpip_error.h"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

namespace halvik::tun {
namespace {

// Datagrams from the application that wait for the flow's reader; more are dropped.
constexpr size_t kMaxQueued = 512;

}  // namespace

std::shared_ptr<udpConn> udpConn::Create(lwipThread& lt, netif* nif, const ip_addr_t& local,
                                         uint16_t localPort, const ip_addr_t& remote,
                                         uint16_t remotePort) {
  udp_pcb* pcb = udp_new_ip_type(IP_GET_TYPE(&local));
  if (!pcb) return nullptr;
  // Many flows share a destination address and port; they differ by the application's end.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (udp_bind(pcb, &local, localPort) != ERR_OK || udp_connect(pcb, &remote, remotePort) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  auto c = std::make_shared<udpConn>(lt, nif);
  c->pcb_ = pcb;
  c->self_ = c;
  ip_addr_copy(c->local_, local);
  ip_addr_copy(c->remote_, remote);
  c->localPort_ = localPort;
  c->remotePort_ = remotePort;
  udp_recv(pcb, &udpConn::onRecv, c.get());
  return c;
}

udpConn::~udpConn() = default;

base::Result<size_t> udpConn::Recv(std::span<uint8_t> buf) {
  for (;;) {
    pbuf* p = nullptr;
    base::Time deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed;
      deadline = deadline_;
      if (!base::IsZero(deadline) && base::Now() >= deadline) return base::ErrDeadlineExceeded;
      if (!rx_.empty()) {
        p = rx_.front();
        rx_.pop_front();
      }
    }
    if (p) {
      size_t n = pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(std::min<size_t>(buf.size(), 0xffff)), 0);
      lwipThread::Command c;
      c.run = &udpConn::cmdFree;
      c.arg = reinterpret_cast<uintptr_t>(p);
      lt_.Post(std::move(c));
      return n;
    }
    if (base::IsZero(deadline))
      rxReady_.Wait();
    else
      rxReady_.WaitUntil(deadline);
  }
}

base::Error udpConn::Send(std::span<const uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    tx_ = datagram.data();
    txLen_ = datagram.size();
    txPending_ = true;
    txErr_ = {};
  }
  lwipThread::Command c;
  c.run = &udpConn::cmdSend;
  c.keep = shared_from_this();
  c.obj = this;
  if (!lt_.Post(std::move(c))) {
    std::lock_guard lock(mu_);
    txPending_ = false;
    return base::ErrClosed;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::ErrClosed;
      if (!txPending_) return txErr_;
    }
    txReady_.Wait();
  }
}

void udpConn::SetReadDeadline(base::Time t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  rxReady_.Put();
}

base::Error udpConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    closed_ = true;
    txPending_ = false;
  }
  rxReady_.Put();
  txReady_.Put();
  lwipThread::Command c;
  c.run = &udpConn::cmdClose;
  c.keep = shared_from_this();
  c.obj = this;
  lt_.Post(std::move(c));
  return {};
}

void udpConn::Abort() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    txPending_ = false;
  }
  rxReady_.Put();
  txReady_.Put();
  detach();
}

void udpConn::detach() {
  auto keep = std::move(self_);
  if (pcb_) {
    udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  std::deque<pbuf*> rx;
  {
    std::lock_guard lock(mu_);
    rx.swap(rx_);
  }
  for (pbuf* p : rx) pbuf_free(p);
}

void udpConn::onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
  auto* c = static_cast<udpConn*>(arg);
  {
    std::lock_guard lock(c->mu_);
    if (c->closed_ || c->rx_.size() >= kMaxQueued) {
      pbuf_free(p);
      return;
    }
    c->rx_.push_back(p);
  }
  c->rxReady_.Put();
}

void udpConn::cmdSend(void* obj, uintptr_t) {
  auto* c = static_cast<udpConn*>(obj);
  pbuf* p = nullptr;
  {
    std::lock_guard lock(c->mu_);
    if (!c->txPending_) return;  // closed meanwhile
    if (c->pcb_ && c->txLen_ <= 0xffff) {
      p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(c->txLen_), PBUF_RAM);
      if (p) pbuf_take(p, c->tx_, static_cast<u16_t>(c->txLen_));
    }
  }
  err_t e = ERR_MEM;
  if (!c->pcb_)
    e = ERR_CLSD;
  else if (p)
    e = udp_sendto_if_src(c->pcb_, p, &c->remote_, c->remotePort_, c->netif_, &c->local_);
  if (p) pbuf_free(p);
  {
    std::lock_guard lock(c->mu_);
    c->txErr_ = e == ERR_OK ? base::Error() : TcpipError(e);
    c->txPending_ = false;
  }
  c->txReady_.Put();
}

void udpConn::cmdClose(void* obj, uintptr_t) { static_cast<udpConn*>(obj)->detach(); }

void udpConn::cmdFree(void*, uintptr_t p) { pbuf_free(reinterpret_cast<pbuf*>(p)); }

}  // namespace halvik::tun
