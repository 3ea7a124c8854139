// The TCP relay: each accepted connection gets a connection to the target, and each direction a
// reader that passes chunks through the direction's link and a delay line that writes them on.
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

constexpr size_t kChunk = 16'384;

// One direction of one connection.
class Pipe {
 public:
  Pipe(base::Socket& from, base::Socket& to, SharedLink& link, const base::Event& closed)
      : from_(from), to_(to), link_(link), closed_(closed),
        line_([this](const Departure& d) { deliver(d); }) {}

  void start() { reader_ = std::thread([this] { read(); }); }
  // Waits until the reader has ended and everything it read has been written (or failed).
  void finish() {
    if (reader_.joinable()) reader_.join();
    base::Select({done_, closed_});
    line_.stop();
  }

 private:
  void read() {
    size_t limit = static_cast<size_t>(link_.settings().queueBytes);
    base::Time last{};
    while (line_.waitBelow(limit, closed_)) {
      std::vector<uint8_t> buf = line_.buffer(kChunk);
      auto n = from_.Read(buf);
      bool eof = !n && base::Is(n.error(), base::ErrEOF);
      if (!n && !eof) {
        abort();
        return;
      }
      size_t size = n ? *n : 0;
      last = link_.admitStream(static_cast<int64_t>(size), base::Now(), last);
      if (eof) {
        line_.push(last, {}, nullptr, true);
        return;
      }
      link_.counters.count(Fate{.copies = 1}, static_cast<int64_t>(size));
      buf.resize(size);
      line_.push(last, std::move(buf), nullptr);
    }
  }

  void deliver(const Departure& d) {
    if (d.fin) {
      to_.CloseWrite();
      done_.Set();
      return;
    }
    if (to_.Write(d.data)) {
      abort();
      return;
    }
    link_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
  }

  // A failed read or write ends the whole connection.
  void abort() {
    from_.Close();
    to_.Close();
    done_.Set();
  }

  base::Socket& from_;
  base::Socket& to_;
  SharedLink& link_;
  const base::Event& closed_;
  base::Event done_;
  DelayLine line_;
  std::thread reader_;
};

struct Connection {
  Connection(base::Socket c, base::Socket u, SharedLink& up, SharedLink& down,
             const base::Event& closed)
      : client(std::move(c)), upstream(std::move(u)), toTarget(client, upstream, up, closed),
        toClient(upstream, client, down, closed) {}

  void run() {
    toTarget.start();
    toClient.start();
    toTarget.finish();
    toClient.finish();
    client.Close();
    upstream.Close();
    finished.Set();
  }

  base::Socket client, upstream;
  Pipe toTarget, toClient;
  base::Event finished;
  std::thread supervisor;
};

class TcpRelay final : public LinkedRelay {
 public:
  TcpRelay(const RelayConfig& cfg, base::Listener listener)
      : LinkedRelay(cfg), cfg_(cfg), listener_(std::move(listener)) {
    addr_ = listener_.Addr();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpRelay() override { Close(); }

 private:
  void shutdown() override {
    listener_.Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      c->client.Close();
      c->upstream.Close();
    }
    for (auto& c : conns_) c->supervisor.join();
    conns_.clear();
  }

  void acceptLoop() {
    while (true) {
      auto client = listener_.Accept();
      if (!client) {
        if (base::Is(client.error(), base::ErrClosed)) return;
        continue;
      }
      auto upstream = base::DialTCP(base::Context::Background(), cfg_.target);
      if (!upstream) continue;  // the client's connection closes as it goes
      client->SetNoDelay(true);
      upstream->SetNoDelay(true);
      std::lock_guard lock(mu_);
      reapFinished();
      auto& c = conns_.emplace_back(std::make_unique<Connection>(
          std::move(*client), std::move(*upstream), up_, down_, closed_));
      c->supervisor = std::thread([conn = c.get()] { conn->run(); });
    }
  }

  void reapFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished.IsSet()) {
        (*it)->supervisor.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  RelayConfig cfg_;
  base::Listener listener_;
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> conns_;
  std::thread acceptor_;
};

}  // namespace

base::Result<std::unique_ptr<Relay>> StartTCP(const RelayConfig& cfg) {
  if (cfg.up.changesPackets() || cfg.down.changesPackets()) {
    return base::New(
        "impair: loss, burst loss, reordering, duplication and policing apply to udp only");
  }
  if (auto target = base::ResolveAddr(cfg.target, SOCK_STREAM); !target) {
    return base::Errorf("impair: target tcp {}: {}", cfg.target, target.error());
  }
  auto listener = base::ListenTCP(cfg.listen);
  if (!listener) return base::Errorf("impair: listen tcp {}: {}", cfg.listen, listener.error());
  return std::unique_ptr<Relay>(new TcpRelay(cfg, std::move(*listener)));
}

}  // namespace halvik::impair
