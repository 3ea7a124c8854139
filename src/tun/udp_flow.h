// One UDP flow of the machine, relayed without a thread of its own: the stack's endpoint (bound
// to the destination the application addressed and connected to the application) on one side,
// a session stream carrying datagram frames or a direct UDP socket on the other. lwIP's receive
// callback frames the application's datagrams into a bounded buffer and hands them to the stream
// as it takes them; the stream's readiness and the direct socket's readability bring the other
// way onto the lwIP thread. Only the dial runs elsewhere, on a worker that the flow borrows.
// Everything but dial runs on the lwIP thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/socket.h"
#include "base/time.h"
#include "tun/stream.h"

extern "C" {
#include "lwip/ip_addr.h"
}

struct udp_pcb;
struct pbuf;

namespace halvik::tun {

class udpFlows;

class udpFlow : public std::enable_shared_from_this<udpFlow> {
 public:
  // Framed datagrams of the application held for the stream (or the socket) at most; more are
  // dropped.
  static constexpr size_t kHeld = 2 * (2 + 65535);
  // Room the upstream buffer keeps once emptied; a larger one, grown by a backlog, is freed.
  static constexpr size_t kKeptRoom = 4096;

  udpFlow(udpFlows& owner, bool dns, bool direct, std::string destination);
  ~udpFlow();
  udpFlow(const udpFlow&) = delete;
  udpFlow& operator=(const udpFlow&) = delete;

  // Makes the endpoint; false when the stack cannot.
  bool open(const ip_addr_t& local, uint16_t localPort, const ip_addr_t& remote,
            uint16_t remotePort);
  udp_pcb* pcb() const { return pcb_; }
  bool dns() const { return dns_; }
  base::Time lastActive() const { return last_; }
  // On a worker thread: dials the destination (unless the flow has ended meanwhile) and hands
  // the result to the lwIP thread.
  void dial();
  // Ends the flow: the endpoint goes, the stream or socket is closed. The caller holds a
  // reference (the flow lets go of its own).
  void end();

 private:
  friend class udpFlows;

  static void onRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  static void cmdDialed(void* obj, uintptr_t);
  static void cmdPump(void* obj, uintptr_t);
  static void cmdDrain(void* obj, uintptr_t);
  void connect();
  void receive(pbuf* p);
  void flushUp();
  void pumpDown();
  bool feed(std::span<const uint8_t> bytes);
  bool deliver();
  bool toApp(pbuf* p);
  void drainSocket();
  void schedulePump();  // any thread
  void postDrain();     // the watching thread
  void taken(size_t n);  // n bytes of the upstream buffer are through
  void discardDialed();

  udpFlows& owner_;
  const bool dns_, direct_;
  const std::string destination_;
  std::atomic<bool> ended_{false};
  // The dial's result, from the worker to the lwIP thread (ordered by the command's queue).
  std::optional<base::Result<StreamPtr>> dialedStream_;
  std::optional<base::Result<base::Socket>> dialedSocket_;

  udp_pcb* pcb_ = nullptr;
  ip_addr_t local_{}, remote_{};
  uint16_t localPort_ = 0, remotePort_ = 0;
  std::shared_ptr<udpFlow> self_;   // the flow keeps itself until it ends
  bool connected_ = false;          // the dial has given a stream or socket
  std::shared_ptr<PollStream> st_;
  std::optional<uint64_t> watchKey_;  // the direct socket's, in the owner's watch
  int fd_ = -1;                       // the direct socket, while watched
  // Upstream: frames not yet taken, from up_[upOff_] on.
  std::vector<uint8_t> up_;
  size_t upOff_ = 0;
  // Downstream: the frame being read from the stream.
  uint8_t hdr_[2] = {};
  size_t hdrGot_ = 0, want_ = 0, got_ = 0;
  pbuf* rx_ = nullptr;  // null while a datagram that found no memory is skipped
  std::atomic<bool> pumpPosted_{false};
  // Idle order in the owner's list of flows of the same time-out.
  base::Time last_{};
  udpFlow* prev_ = nullptr;
  udpFlow* next_ = nullptr;
};

}  // namespace halvik::tun
