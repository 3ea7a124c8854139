#include "server/udp_listener.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/thread_name.h"

namespace halvik::server {

namespace {

// The address of this host that datagrams to to are answered from: to itself on the
// listener's port, or the listener's own address when it is bound to one.
base::SockAddr replyAddress(const base::SockAddr& to, const base::SockAddr& listener) {
  if (to.empty()) return listener;
  base::SockAddr a = to;
  if (a.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(a.get())->sin_port = htons(listener.port());
  else
    reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port = htons(listener.port());
  return a;
}

bool isWildcard(const base::SockAddr& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(a.get())->sin_addr.s_addr == INADDR_ANY;
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.get())->sin6_addr);
}

}  // namespace

using base::Error;

base::Result<std::unique_ptr<udpListener>> udpListener::Listen(const std::string& addr,
                                                               const crypto::KeyPair& key, onFlow f) {
  auto s = base::ListenUDP(addr, true);
  if (!s) return s.error();
  s->SetReadBuffer(4 << 20);
  s->SetWriteBuffer(4 << 20);
  auto local = base::SockAddr::ParseIPPort(s->LocalAddr());
  if (!local) return base::Errorf("listen udp {}: {}", addr, local.error());
  // On every address, each client is answered from the one it sent to: a client behind NAT or
  // on a connected socket takes no reply from another.
  if (isWildcard(*local)) {
    if (Error err = s->SetReceiveDestination()) return base::Errorf("listen udp {}: {}", addr, err);
  }
  std::unique_ptr<udpListener> l(new udpListener(std::move(*s), std::move(*local), key, std::move(f)));
  l->reader_ = std::thread([p = l.get()] { p->readLoop(); });
  return l;
}

udpListener::~udpListener() { Close(); }

void udpListener::strayBox::put(const base::SockAddr& from, const base::SockAddr& to,
                                std::span<const uint8_t> d) {
  std::lock_guard lk(mu_);
  if (!wake_ || held_.size() >= kMax) return;
  held_.push_back({from, to, std::vector<uint8_t>(d.begin(), d.end())});
  (void)wake_->SetReadDeadline(base::Now());
}

std::vector<udpListener::strayBox::stray>& udpListener::strayBox::take() {
  taken_.clear();
  std::lock_guard lk(mu_);
  taken_.swap(held_);
  return taken_;
}

void udpListener::strayBox::close() {
  std::lock_guard lk(mu_);
  wake_ = nullptr;
  held_.clear();
}

void udpListener::Close() {
  strays_->close();
  sock_.Close();
  if (reader_.joinable()) reader_.join();
  decltype(flows_) all;
  {
    std::lock_guard lk(mu_);
    all.swap(flows_);
  }
  for (auto& [k, e] : all) e.flow->Close();
}

size_t udpListener::flows() {
  std::lock_guard lk(mu_);
  return flows_.size();
}

size_t udpListener::ownSockets() {
  std::lock_guard lk(mu_);
  return ownSockets_;
}

udpListener::sourceKey::sourceKey(const base::SockAddr& a)
    : n(std::min<socklen_t>(a.len(), sizeof(b))) {
  std::memcpy(b.data(), a.get(), n);
}

void udpListener::forget(const sourceKey& from, const transport::DatagramFlow* flow) {
  std::lock_guard lk(mu_);
  auto it = flows_.find(from);
  if (it == flows_.end() || it->second.flow.get() != flow) return;
  if (flow->HasSocket()) ownSockets_--;
  flows_.erase(it);
}

void udpListener::ownSocket(transport::DatagramFlow& flow, const base::SockAddr& from,
                            const base::SockAddr& local) {
  {
    std::lock_guard lk(mu_);
    if (ownSockets_ >= kMaxOwnSockets) return;
    ownSockets_++;  // held while the socket is made
  }
  bool used = false;
  // Other sources' datagrams that the socket took while it joined came to local as well; they
  // go to their flows (none of which moves from there: the reader moves flows).
  auto s = base::ConnectUDPShared(
      local, from,
      [box = strays_, to = isWildcard(local_) ? local : base::SockAddr()](const base::SockAddr& src,
                                                                          std::span<const uint8_t> d) {
        box->put(src, to, d);
      });
  if (s) {
    (void)s->SetReadBuffer(4 << 20);
    (void)s->SetWriteBuffer(4 << 20);
    (void)s->SetReceiveCoalescing();  // a client's segmented sends come in whole
    used = flow.UseSocket(std::move(*s));
  }
  if (!used) {
    std::lock_guard lk(mu_);
    ownSockets_--;
  }
}

std::span<const std::span<const uint8_t>> udpListener::screened(const sourceKey& key,
                                                                const transport::DatagramFlow* flow,
                                                                const screen& check,
                                                                std::span<const std::span<const uint8_t>> run) {
  while (!run.empty() && !check(run.front())) run = run.subspan(1);
  if (run.empty()) return run;
  std::lock_guard lk(mu_);
  if (auto it = flows_.find(key); it != flows_.end() && it->second.flow.get() == flow) it->second.check = nullptr;
  return run;
}

void udpListener::dispatch(const base::SockAddr& from, const base::SockAddr& to,
                           std::span<const std::span<const uint8_t>> run, bool mayMove) {
  const sourceKey key(from);
  std::shared_ptr<transport::DatagramFlow> flow;
  base::SockAddr local;
  screen check;
  bool wantSocket = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
      flow = it->second.flow;
      local = it->second.local;
      check = it->second.check;
      wantSocket = mayMove && !check && !run.empty() && !std::exchange(it->second.tried, true);
    }
  }
  while (!flow && !run.empty()) {
    const std::span<const uint8_t> pkt = run.front();
    run = run.subspan(1);
    auto hs = crypto::NewServerHandshake(key_, pkt);
    if (!hs) continue;
    {
      std::lock_guard lk(mu_);
      if (flows_.size() >= kMaxFlows) return;
      local = replyAddress(to, local_);
      flow = std::make_shared<transport::DatagramFlow>(
          sock_, from, kFlowQueue, [this, key](transport::DatagramFlow* f) { forget(key, f); },
          to.empty() ? base::SockAddr() : local);
      flows_.insert_or_assign(key, flowEntry{flow, local});
    }
    check = onFlow_(flow, std::move(*hs), std::vector<uint8_t>(pkt.begin(), pkt.end()));
    if (check) {
      std::lock_guard lk(mu_);
      if (auto it = flows_.find(key); it != flows_.end() && it->second.flow == flow) it->second.check = check;
    }
  }
  if (!flow || run.empty()) return;
  if (check) {
    run = screened(key, flow.get(), check, run);
    if (run.empty()) return;
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end() && it->second.flow == flow)
      wantSocket = mayMove && !std::exchange(it->second.tried, true);
  }
  flow->DeliverAll(run);
  if (wantSocket) ownSocket(*flow, from, local);
}

void udpListener::passOnStrays() {
  (void)sock_.SetReadDeadline({});  // before the take: a later put wakes the next read
  for (const auto& d : strays_->take()) {
    const std::span<const uint8_t> one[] = {d.bytes};
    dispatch(d.from, d.to, one, false);
  }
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
      if (base::Is(got.error(), base::ErrDeadlineExceeded)) passOnStrays();
      continue;
    }
    // Consecutive datagrams from one source go to its flow together.
    for (size_t i = 0; i < *got;) {
      size_t j = i, k = 0;
      for (; j < *got && slots[j].from == slots[i].from && slots[j].to == slots[i].to; j++)
        if (!slots[j].truncated) run[k++] = std::span(slots[j].buf.data(), slots[j].n);
      dispatch(slots[i].from, slots[i].to, std::span(run).first(k));
      i = j;
    }
  }
}

}  // namespace halvik::server
