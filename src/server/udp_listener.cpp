#include "server/udp_listener.h"

namespace halvik::server {

using base::Error;

// The packets of one source address, as a packet connection.
class udpFlow final : public transport::Conn {
 public:
  udpFlow(udpListener& l, base::SockAddr addr) : l_(l), addr_(std::move(addr)), key_(addr_.String()) {}
  Error Close() override {
    if (closed_.exchange(true)) return base::ErrClosed;
    in.Close();
    l_.forget(key_, this);
    return {};
  }
  transport::Kind kind() const override { return transport::Kind::Datagram; }
  int MaxPacketSize() const override { return 1350; }
  base::Result<transport::Bytes> ReadPacket() override {
    base::Time dl;
    {
      std::lock_guard lk(mu_);
      dl = deadline_;
    }
    auto p = in.PopUntil(dl);
    if (p) return std::move(*p);
    if (in.Closed()) return base::ErrClosed;
    return base::ErrDeadlineExceeded;
  }
  std::string RemoteAddr() const override { return key_; }
  Error SetDeadline(base::Time t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    return {};
  }
  Error WritePacket(std::span<const uint8_t> p) override {
    if (closed_) return base::ErrClosed;
    return l_.sock_.SendTo(p, addr_);
  }

  base::Queue<transport::Bytes> in{512};

 private:
  udpListener& l_;
  const base::SockAddr addr_;
  const std::string key_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  base::Time deadline_{};
};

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
  std::map<std::string, std::shared_ptr<udpFlow>> all;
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

void udpListener::forget(const std::string& from, const udpFlow* flow) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(from);
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void udpListener::readLoop() {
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
    std::shared_ptr<udpFlow> flow;
    {
      std::lock_guard lk(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) flow = it->second;
    }
    if (flow) {
      flow->in.TryPush(transport::Bytes(pkt.begin(), pkt.end()));
      continue;
    }
    auto hs = crypto::NewServerHandshake(key_, pkt);
    if (!hs) continue;
    {
      std::lock_guard lk(mu_);
      if (flows_.size() >= kMaxFlows) continue;
      flow = std::make_shared<udpFlow>(*this, from);
      flows_[key] = flow;
    }
    onFlow_(flow, std::move(*hs), std::vector<uint8_t>(pkt.begin(), pkt.end()));
  }
}

}  // namespace halvik::server
