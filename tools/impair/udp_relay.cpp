// The UDP relay: one listening socket facing the clients, one connected upstream socket per
// client address, and one link model and delay line per direction.
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/socket.h"
#include "impair/delay_line.h"
#include "impair/linked_relay.h"
#include "impair/relay.h"
#include "impair/shared_link.h"

namespace halvik::impair {

namespace {

constexpr size_t kMaxDatagram = 65'536;
constexpr size_t kMaxFlows = 1024;
// Bursts wait in the kernel while a reader is busy; the system's maximum may be lower, which
// is no reason to fail.
constexpr int kSocketBuffer = 4 << 20;

class UdpRelay final : public LinkedRelay {
 public:
  UdpRelay(const RelayConfig& cfg, base::Socket listen)
      : LinkedRelay(cfg),
        cfg_(cfg),
        listen_(std::move(listen)),
        upLine_([this](const Departure& d) { sendUp(d); }),
        downLine_([this](const Departure& d) { sendDown(d); }) {
    addr_ = listen_.LocalAddr();
    (void)listen_.SetReadBuffer(kSocketBuffer);
    (void)listen_.SetWriteBuffer(kSocketBuffer);
    reader_ = std::thread([this] { readClients(); });
  }
  ~UdpRelay() override { Close(); }

 private:
  void shutdown() override {
    upLine_.stop();
    downLine_.stop();
    listen_.Close();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(flowsMu_);
    for (Flow& f : flows_) f.upstream.Close();
    for (Flow& f : flows_) f.reader.join();
  }

  struct Flow {
    base::SockAddr client;
    base::Socket upstream;
    std::thread reader;
  };

  // Passes one datagram through a direction's link into its delay line (copied into buffers
  // of its own size, so that held packets do not each pin a buffer of the largest size).
  void admit(SharedLink& link, DelayLine& line, std::span<const uint8_t> datagram, Flow* flow) {
    Fate fate = link.admit(static_cast<int64_t>(datagram.size()), base::Now());
    for (int i = 0; i < fate.copies; i++) {
      std::vector<uint8_t> b = line.buffer(datagram.size());
      std::memcpy(b.data(), datagram.data(), datagram.size());
      line.push(fate.at[i], std::move(b), flow);
    }
  }

  void readClients() {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!closed_.IsSet()) {
      base::SockAddr from;
      auto n = listen_.RecvFrom(buf, &from);
      if (!n) {
        if (base::Is(n.error(), base::ErrClosed)) return;
        continue;  // e.g. an ICMP error for an earlier reply
      }
      Flow* flow = flowFor(from);
      if (flow == nullptr) continue;
      admit(up_, upLine_, std::span<const uint8_t>(buf.data(), *n), flow);
    }
  }

  // The flow of a client address, made on its first datagram; null when the upstream socket
  // cannot be made or there are too many flows.
  Flow* flowFor(const base::SockAddr& client) {
    std::string key = client.String();
    std::lock_guard lock(flowsMu_);
    if (auto it = byClient_.find(key); it != byClient_.end()) return it->second;
    if (flows_.size() >= kMaxFlows || closed_.IsSet()) return nullptr;
    auto upstream = base::DialUDP(base::Context::Background(), cfg_.target);
    if (!upstream) return nullptr;
    (void)upstream->SetReadBuffer(kSocketBuffer);
    (void)upstream->SetWriteBuffer(kSocketBuffer);
    Flow& f = flows_.emplace_back();
    f.client = client;
    f.upstream = std::move(*upstream);
    f.reader = std::thread([this, &f] { readUpstream(f); });
    byClient_[key] = &f;
    return &f;
  }

  void readUpstream(Flow& f) {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!closed_.IsSet()) {
      auto n = f.upstream.Recv(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrClosed)) return;
        continue;  // the target refused an earlier datagram
      }
      admit(down_, downLine_, std::span<const uint8_t>(buf.data(), *n), &f);
    }
  }

  void sendUp(const Departure& d) {
    auto* f = static_cast<Flow*>(d.target);
    if (!f->upstream.Send(d.data)) up_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
  }

  void sendDown(const Departure& d) {
    auto* f = static_cast<Flow*>(d.target);
    if (!listen_.SendTo(d.data, f->client)) {
      down_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
    }
  }

  RelayConfig cfg_;
  base::Socket listen_;
  std::mutex flowsMu_;
  std::list<Flow> flows_;  // stable addresses: delay lines and readers refer to them
  std::unordered_map<std::string, Flow*> byClient_;
  DelayLine upLine_, downLine_;
  std::thread reader_;
};

}  // namespace

base::Result<std::unique_ptr<Relay>> StartUDP(const RelayConfig& cfg) {
  if (auto target = base::ResolveAddr(cfg.target, SOCK_DGRAM); !target) {
    return base::Errorf("impair: target udp {}: {}", cfg.target, target.error());
  }
  auto listen = base::ListenUDP(cfg.listen);
  if (!listen) return base::Errorf("impair: listen udp {}: {}", cfg.listen, listen.error());
  return std::unique_ptr<Relay>(new UdpRelay(cfg, std::move(*listen)));
}

}  // namespace halvik::impair
