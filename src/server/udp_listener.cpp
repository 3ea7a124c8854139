#include "server/udp_listener.h"

#include <algorithm>
#include <cstring>

#include "base/thread_name.h"

namespace halvik::server {

using base::Error;

base::Result<std::unique_ptr<udpListener>> udpListener::Listen(const std::string& addr,
                                                               const crypto::KeyPair& key, onFlow f) {
  auto s = base::ListenUDP(addr);
  if (!s) return s.error();
  s->SetReadBuffer(4 << 20);
  s->SetWriteBuffer(4 << 20);
  std::unique_ptr<udpListener> l(new udpListener(std::move(*s), key, std::move(f)));
  l->reader_ = std::thread([p = l.get()] { p->readLoop(); });
  return l;
}

udpListener::~udpListener() { Close(); }

void udpListener::Close() {
  sock_.Close();
  if (reader_.joinable()) reader_.join();
  decltype(flows_) all;
  {
    std::lock_guard lk(mu_);
    all.swap(flows_);
  }
  for (auto& [k, f] : all) f->Close();
}

size_t udpListener::flows() {
  std::lock_guard lk(mu_);
  return flows_.size();
}

udpListener::sourceKey::sourceKey(const base::SockAddr& a)
    : n(std::min<socklen_t>(a.len(), sizeof(b))) {
  std::memcpy(b.data(), a.get(), n);
}

void udpListener::forget(const sourceKey& from, const transport::DatagramFlow* flow) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(from);
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void udpListener::dispatch(const base::SockAddr& from, std::span<const std::span<const uint8_t>> run) {
  const sourceKey key(from);
  std::shared_ptr<transport::DatagramFlow> flow;
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
  }
  while (!flow && !run.empty()) {
    const std::span<const uint8_t> pkt = run.front();
    run = run.subspan(1);
    auto hs = crypto::NewServerHandshake(key_, pkt);
    if (!hs) continue;
    {
      std::lock_guard lk(mu_);
      if (flows_.size() >= kMaxFlows) return;
      flow = std::make_shared<transport::DatagramFlow>(
          sock_, from, kFlowQueue, [this, key](transport::DatagramFlow* f) { forget(key, f); });
      flows_.insert_or_assign(key, flow);
    }
    onFlow_(flow, std::move(*hs), std::vector<uint8_t>(pkt.begin(), pkt.end()));
  }
  if (flow && !run.empty()) flow->DeliverAll(run);
}

void udpListener::readLoop() {
  base::NameThread("halvik-s-udp");
  constexpr size_t kSlot = 2048;
  std::vector<uint8_t> storage(kReadBatch * kSlot);
  std::array<base::DatagramSlot, kReadBatch> slots;
  for (size_t i = 0; i < kReadBatch; i++) slots[i].buf = std::span(storage).subspan(i * kSlot, kSlot);
  std::array<std::span<const uint8_t>, kReadBatch> run;
  for (;;) {
    auto got = sock_.RecvBatch(slots);
    if (!got) {
      if (base::Is(got.error(), base::ErrClosed)) return;
      continue;
    }
    // Consecutive datagrams from one source go to its flow together.
    for (size_t i = 0; i < *got;) {
      size_t j = i, k = 0;
      for (; j < *got && slots[j].from == slots[i].from; j++)
        if (!slots[j].truncated) run[k++] = std::span(slots[j].buf.data(), slots[j].n);
      dispatch(slots[i].from, std::span(run).first(k));
      i = j;
    }
  }
}

}  // namespace halvik::server
