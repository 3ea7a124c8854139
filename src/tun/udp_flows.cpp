#include "tun/udp_flows.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "tun/udp_flow.h"

extern "C" {
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace halvik::tun {
namespace {

// Flows under way at most (lwIP's own count of UDP endpoints); a datagram that would start
// another is not taken.
constexpr size_t kMaxFlows = MEMP_NUM_UDP_PCB;

}  // namespace

udpFlows::udpFlows(lwipThread& lt, netif* nif, const Config& cfg, FlowTimeouts timeouts,
                   base::WaitGroup& tasks)
    : lt_(lt), nif_(nif), cfg_(cfg), timeouts_(timeouts), tasks_(tasks) {}

udpFlows::~udpFlows() { stop(); }

udp_pcb* udpFlows::open(const ip_addr_t& local, uint16_t localPort, const ip_addr_t& remote,
                        uint16_t remotePort, bool dns, bool direct, std::string destination) {
  if (closed_ || count() >= kMaxFlows) return nullptr;
  auto f = std::make_shared<udpFlow>(*this, dns, direct, std::move(destination));
  if (!f->open(local, localPort, remote, remotePort)) return nullptr;
  f->self_ = f;
  link(*f);
  if (!dials_.run([f] { f->dial(); })) {
    f->end();
    return nullptr;  // not taken: lwIP frees the datagram
  }
  return f->pcb();
}

void udpFlows::endAll() {
  closed_ = true;
  if (armed_) sys_untimeout(&udpFlows::onTimer, this);
  armed_ = false;
  for (list& l : lists_)
    while (l.head) {
      auto keep = l.head->self_;
      l.head->end();
    }
}

void udpFlows::stop() {
  dials_.stop();
  direct_.stop();
}

udpFlows::list& udpFlows::listOf(const udpFlow& f) { return lists_[f.dns() ? 0 : 1]; }

base::Duration udpFlows::idleOf(const udpFlow& f) const {
  return f.dns() ? timeouts_.DNSIdle : timeouts_.Idle;
}

void udpFlows::link(udpFlow& f) {
  list& l = listOf(f);
  f.last_ = base::Now();
  f.prev_ = l.tail;
  f.next_ = nullptr;
  (l.tail ? l.tail->next_ : l.head) = &f;
  l.tail = &f;
  count_.fetch_add(1, std::memory_order_relaxed);
  arm();
}

void udpFlows::unlink(udpFlow& f) {
  list& l = listOf(f);
  (f.prev_ ? f.prev_->next_ : l.head) = f.next_;
  (f.next_ ? f.next_->prev_ : l.tail) = f.prev_;
  f.prev_ = f.next_ = nullptr;
  count_.fetch_sub(1, std::memory_order_relaxed);
}

void udpFlows::touch(udpFlow& f) {
  f.last_ = base::Now();
  list& l = listOf(f);
  if (l.tail == &f) return;
  (f.prev_ ? f.prev_->next_ : l.head) = f.next_;
  f.next_->prev_ = f.prev_;
  f.prev_ = l.tail;
  f.next_ = nullptr;
  l.tail->next_ = &f;
  l.tail = &f;
}

// One timer for the flow that goes idle first: the heads of the two lists.
void udpFlows::arm() {
  if (armed_ || closed_) return;
  std::optional<base::Time> first;
  for (const list& l : lists_)
    if (l.head) {
      base::Time t = l.head->last_ + idleOf(*l.head);
      if (!first || t < *first) first = t;
    }
  if (!first) return;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*first - base::Now()).count();
  sys_timeout(static_cast<u32_t>(std::max<int64_t>(ms, 1)), &udpFlows::onTimer, this);
  armed_ = true;
}

void udpFlows::onTimer(void* arg) {
  auto* self = static_cast<udpFlows*>(arg);
  self->armed_ = false;
  self->expire();
  self->arm();
}

void udpFlows::expire() {
  const base::Time now = base::Now();
  for (list& l : lists_)
    while (l.head && l.head->last_ + idleOf(*l.head) <= now) {
      auto keep = l.head->self_;
      l.head->end();
    }
}

}  // namespace halvik::tun
