#include "server/udp_listener.h"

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
  std::map<std::string, std::shared_ptr<transport::DatagramFlow>> all;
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

void udpListener::forget(const std::string& from, const transport::DatagramFlow* flow) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(from);
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void udpListener::readLoop() {
  base::NameThread("halvik-s-udp");
  std::vector<uint8_t> buf(2048);
  for (;;) {
    base::SockAddr from;
    bool truncated = false;
    auto n = sock_.RecvFrom(buf, &from, &truncated);
    if (!n) {
      if (base::Is(n.error(), base::ErrClosed)) return;
      continue;
    }
    if (truncated) continue;
    std::span<const uint8_t> pkt(buf.data(), *n);
    const std::string key = from.String();
    std::shared_ptr<transport::DatagramFlow> flow;
    {
      std::lock_guard lk(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
    }
    if (flow) {
      flow->Deliver(pkt);
      continue;
    }
    auto hs = crypto::NewServerHandshake(key_, pkt);
    if (!hs) continue;
    {
      std::lock_guard lk(mu_);
      if (flows_.size() >= kMaxFlows) continue;
      flow = std::make_shared<transport::DatagramFlow>(
          sock_, from, kFlowQueue, [this, key](transport::DatagramFlow* f) { forget(key, f); });
      flows_[key] = flow;
    }
    onFlow_(flow, std::move(*hs), std::vector<uint8_t>(pkt.begin(), pkt.end()));
  }
}

}  // namespace halvik::server
