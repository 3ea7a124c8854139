#include "server/udp_listener.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/thread_name.h"

namespace halvik::server {
namespace {

// The system picks among the sockets that share a port by a hash of the datagram's addresses
// and may pick a flow's own socket, connected elsewhere, for a stranger's datagram. This
// program makes it pick the first socket of the port, the listener; a flow's own socket then
// gets only what the system matches to its connection.
bool steerToFirst(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog prog{1, code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof(prog)) == 0;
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
  const bool steered = steerToFirst(s->fd());
  std::unique_ptr<udpListener> l(new udpListener(std::move(*s), std::move(*local), key, std::move(f)));
  l->steered_ = steered;  // without the steering, no flow gets a socket of its own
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

void udpListener::ownSocket(transport::DatagramFlow& flow, const base::SockAddr& from) {
  {
    std::lock_guard lk(mu_);
    if (!steered_ || ownSockets_ >= kMaxOwnSockets) return;
    ownSockets_++;  // held while the socket is made
  }
  bool used = false;
  if (auto s = base::ConnectUDPShared(local_, from)) {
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

void udpListener::dispatch(const base::SockAddr& from, std::span<const std::span<const uint8_t>> run) {
  const sourceKey key(from);
  std::shared_ptr<transport::DatagramFlow> flow;
  screen check;
  bool wantSocket = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
      flow = it->second.flow;
      check = it->second.check;
      wantSocket = !check && !run.empty() && !std::exchange(it->second.tried, true);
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
      flow = std::make_shared<transport::DatagramFlow>(
          sock_, from, kFlowQueue, [this, key](transport::DatagramFlow* f) { forget(key, f); });
      flows_.insert_or_assign(key, flowEntry{flow});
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
      wantSocket = !std::exchange(it->second.tried, true);
  }
  flow->DeliverAll(run);
  if (wantSocket) ownSocket(*flow, from);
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
