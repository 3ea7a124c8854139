// UDP forwarding: an endpoint per flow created for the first datagram that no endpoint owns,
// relayed over a session stream in datagram frames, or over a direct socket.
#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tun/destination.h"
#include "tun/flow.h"
#include "tun/spawn.h"
#include "tun/stack_impl.h"
#include "tun/udp_conn.h"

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
  auto conn = udpConn::Create(lt, &nif, *ip_current_dest_addr(), dstPort, *ip_current_src_addr(),
                              srcPort);
  if (!conn) return nullptr;
  bool dns = dstPort == 53;
  bool viaDirect = direct(dstPort, addr);
  std::string destination = viaDirect ? HostPort(addr, dstPort) : UDPDestination(addr, dstPort);
  bool started = spawn(tasks, [this, conn, destination = std::move(destination), dns, viaDirect] {
    if (viaDirect)
      serveUDPDirect(conn, destination, dns);
    else
      serveUDP(conn, destination, dns);
  });
  if (!started) {
    conn->Abort();  // not taken: lwIP frees the datagram
    return nullptr;
  }
  return conn->pcb();
}

void Stack::impl::serveUDP(std::shared_ptr<udpConn> conn, std::string destination, bool dns) {
  const base::Duration idle = dns ? timeouts.DNSIdle : timeouts.Idle;
  auto dialed = cfg.Dial(destination);
  if (!dialed) {
    logf(fmt::format("{}: {}", destination, dialed.error()));
    conn->Close();
    return;
  }
  StreamPtr st = *dialed;
  liveStreams::guard live(relayed, st);
  std::thread down;
  bool started = startThread(down, [&] {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      auto d = ReadFrame(*st, buf);
      if (!d) {
        conn->Close();
        return;
      }
      conn->SetReadDeadline(base::Now() + idle);
      if (conn->Send(*d)) return;
    }
  });
  std::vector<uint8_t> buf(started ? kMaxDatagram : 0);
  while (started) {
    conn->SetReadDeadline(base::Now() + idle);
    auto n = conn->Recv(buf);
    if (!n) break;
    if (WriteFrame(*st, std::span<const uint8_t>(buf.data(), *n))) break;
  }
  st->Close();
  conn->Close();
  if (down.joinable()) down.join();
}

void Stack::impl::serveUDPDirect(std::shared_ptr<udpConn> conn, std::string destination,
                                 bool dns) {
  const base::Duration idle = dns ? timeouts.DNSIdle : timeouts.Idle;
  auto dialed = cfg.DialDirect("udp", destination);
  if (!dialed) {
    conn->Close();
    return;
  }
  base::Socket sock = std::move(*dialed);
  std::thread down;
  bool started = startThread(down, [&] {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      sock.SetReadDeadline(base::Now() + idle);
      auto n = sock.Recv(buf);
      if (!n) {
        conn->Close();
        return;
      }
      conn->SetReadDeadline(base::Now() + idle);
      if (conn->Send(std::span<const uint8_t>(buf.data(), *n))) return;
    }
  });
  std::vector<uint8_t> buf(started ? kMaxDatagram : 0);
  while (started) {
    conn->SetReadDeadline(base::Now() + idle);
    auto n = conn->Recv(buf);
    if (!n) break;
    sock.SetReadDeadline(base::Now() + idle);
    if (sock.Send(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  sock.Close();
  conn->Close();
  if (down.joinable()) down.join();
}

}  // namespace halvik::tun

extern "C" struct udp_pcb* tun_udp_unmatched(struct pbuf*, struct netif*, u16_t src, u16_t dest) {
  using halvik::tun::Stack;
  Stack::impl* s = Stack::impl::active.load(std::memory_order_relaxed);
  return s ? s->onUDP(src, dest) : nullptr;
}
