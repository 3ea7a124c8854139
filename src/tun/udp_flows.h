// The stack's UDP flows: their creation for datagrams that no endpoint owns, their idle
// time-outs (one lwIP timer over two lists of flows in the order of their last datagram, one
// list per time-out), the workers that dial for them and the thread that watches their direct
// sockets. Runs on the lwIP thread but where said.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/waitgroup.h"
#include "tun/config.h"
#include "tun/direct_watch.h"
#include "tun/lwip_thread.h"
#include "tun/stack.h"
#include "tun/worker_pool.h"

extern "C" {
#include "lwip/ip_addr.h"
}

struct netif;
struct udp_pcb;

namespace halvik::tun {

class udpFlow;

// Threads that dial for new flows; a flow holds one only while its dial runs.
inline constexpr size_t kDialWorkers = 4;

class udpFlows {
 public:
  static constexpr size_t kHeldAll = size_t{4} << 20;

  udpFlows(lwipThread& lt, netif* nif, const Config& cfg, FlowTimeouts timeouts,
           base::WaitGroup& tasks);
  ~udpFlows();

  // A flow for the datagram being delivered, from remote to local: its endpoint, or null (not
  // taken) when the stack cannot make it, too many flows are under way or no dial worker can
  // start.
  udp_pcb* open(const ip_addr_t& local, uint16_t localPort, const ip_addr_t& remote,
                uint16_t remotePort, bool dns, bool direct, std::string destination);
  // Ends every flow and takes no more (the bridge goes down).
  void endAll();
  // Off the lwIP thread, after endAll while the lwIP thread still runs: waits for the dial
  // workers and ends the direct sockets' thread.
  void stop();
  // Any thread.
  size_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend class udpFlow;
  struct list {
    udpFlow* head = nullptr;
    udpFlow* tail = nullptr;
  };

  list& listOf(const udpFlow& f);
  base::Duration idleOf(const udpFlow& f) const;
  void link(udpFlow& f);
  void unlink(udpFlow& f);
  void touch(udpFlow& f);  // a datagram passed: to the tail of its list
  void drop() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  // The application's bytes that every flow together holds for its stream or socket: a flow
  // takes n more only while the sum stays within kHeldAll, so stalled streams cannot make the
  // flows together hold more than that.
  bool hold(size_t n) {
    if (held_ + n > kHeldAll) return false;
    held_ += n;
    return true;
  }
  void release(size_t n) { held_ -= n; }
  void arm();
  static void onTimer(void* arg);
  void expire();

  lwipThread& lt_;
  netif* const nif_;
  const Config& cfg_;
  const FlowTimeouts timeouts_;
  base::WaitGroup& tasks_;  // the threads of blocking streams
  workerPool dials_{kDialWorkers, "halvik-udpdial"};
  directWatch direct_;
  list lists_[2];  // DNS flows, the others
  bool armed_ = false, closed_ = false;
  size_t held_ = 0;
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace halvik::tun
