// The stack's UDP endpoint of one flow: bound to the destination the application addressed and
// connected to the application, so that later datagrams of the pair reach it. lwIP state is
// touched only on the lwIP thread; the flow's loops on other threads meet it under its mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "tun/lwip_thread.h"

extern "C" {
#include "lwip/ip_addr.h"
}

struct udp_pcb;
struct pbuf;
struct netif;

namespace halvik::tun {

class udpConn : public std::enable_shared_from_this<udpConn> {
 public:
  // On the lwIP thread; null when the stack cannot make the endpoint.
  static std::shared_ptr<udpConn> Create(lwipThread& lt, netif* nif, const ip_addr_t& local,
                                         uint16_t localPort, const ip_addr_t& remote,
                                         uint16_t remotePort);
  udpConn(lwipThread& lt, netif* nif) : lt_(lt), netif_(nif) {}
  ~udpConn();

  udp_pcb* pcb() const { return pcb_; }
  // Receives one datagram from the application (cut to buf's size). Fails with
  // ErrDeadlineExceeded once the read deadline has passed, ErrClosed after Close.
  base::Result<size_t> Recv(std::span<uint8_t> buf);
  // Sends one datagram to the application, from the flow's destination address and port.
  base::Error Send(std::span<const uint8_t> datagram);
  // The zero Time clears the deadline; a waiting Recv follows the new one.
  void SetReadDeadline(base::Time t);
  base::Error Close();
  // On the lwIP thread when the bridge goes down: removes the endpoint and fails its calls.
  void Abort();

 private:
  static void onRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  static void cmdSend(void* obj, uintptr_t);
  static void cmdClose(void* obj, uintptr_t);
  static void cmdFree(void* obj, uintptr_t p);
  void detach();

  lwipThread& lt_;
  netif* netif_;
  udp_pcb* pcb_ = nullptr;            // lwIP thread only
  std::shared_ptr<udpConn> self_;     // lwIP thread only
  ip_addr_t local_{}, remote_{};
  uint16_t localPort_ = 0, remotePort_ = 0;

  std::mutex mu_;
  std::deque<pbuf*> rx_;
  base::Time deadline_{};
  const uint8_t* tx_ = nullptr;       // the blocked sender's datagram
  size_t txLen_ = 0;
  bool txPending_ = false;
  base::Error txErr_;
  bool closed_ = false;
  base::Signal rxReady_, txReady_;
};

}  // namespace halvik::tun
