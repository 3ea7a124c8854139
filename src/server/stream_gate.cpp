#include "server/stream_gate.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "base/socket_stream.h"
#include "base/thread_name.h"

namespace halvik::server {
namespace {

constexpr size_t kEventsPerWait = 64;

// A plain TCP socket's bytes: one receive when the poller reports it readable.
class socketReader final : public transport::ReadyReader {
 public:
  explicit socketReader(base::Socket& s) : s_(s) {}
  int ReadyFd() const override { return s_.fd(); }
  base::Result<size_t> ReadReady(std::span<uint8_t> buf, bool readable) override {
    if (!readable) return size_t{0};
    return s_.Read(buf);
  }

 private:
  base::Socket& s_;
};

}  // namespace

base::Result<std::unique_ptr<streamGate>> streamGate::Start(const crypto::KeyPair& key, base::Duration firstTimeout,
                                                            size_t max, onFirst f) {
  auto poller = base::Poller::Make();
  if (!poller) return poller.error();
  std::unique_ptr<streamGate> g(new streamGate(key, firstTimeout, max, std::move(f), std::move(*poller)));
  g->thread_ = std::thread([p = g.get()] { p->loop(); });
  return g;
}

streamGate::~streamGate() { Close(); }

void streamGate::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
}

size_t streamGate::held() {
  std::lock_guard lk(mu_);
  return count_;
}

void streamGate::add(base::Socket s) {
  auto stream = std::make_unique<base::SocketStream>(std::move(s));
  conn c;
  c.ownReader = std::make_unique<socketReader>(stream->socket());
  c.reader = c.ownReader.get();
  c.c = transport::NewTCPConn(std::move(stream));
  c.until = base::Now() + firstTimeout_;
  enqueue(std::move(c));
}

void streamGate::add(std::shared_ptr<transport::Conn> conn, transport::ReadyReader& reader, base::Time until) {
  streamGate::conn c;
  c.c = std::move(conn);
  c.reader = &reader;
  c.until = until;
  enqueue(std::move(c));
}

void streamGate::enqueue(conn c) {
  c.c->SetDeadline(c.until);  // the reply's write too
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_ && count_ < max_) {
      count_++;
      wake = incoming_.empty();
      incoming_.push_back(std::move(c));
    }
  }
  if (c.c) {
    (void)c.c->Close();
    return;
  }
  if (wake) poller_->Wake();
}

bool streamGate::watch(conn& c, uint64_t key) {
  const int fd = c.reader->ReadyFd();
  if (fd >= 0 && !poller_->Add(fd, key, true, false)) {
    c.fd = fd;
    return true;
  }
  shut(c);
  return false;
}

void streamGate::unwatch(conn& c) {
  if (c.fd < 0) return;
  (void)poller_->Remove(c.fd);
  c.fd = -1;
}

void streamGate::shut(conn& c) {
  unwatch(c);
  (void)c.c->Close();
  if (auto drop = std::move(c.drop)) drop();
}

bool streamGate::readSome(conn& c, uint64_t key, bool readable) {
  for (;;) {
    auto n = c.reader->ReadReady(c.frame.room(), readable);
    readable = false;  // what one receive brought, and nothing more until the poller tells
    if (!n) {
      shut(c);
      return false;
    }
    if (*n == 0) return true;
    switch (c.frame.filled(*n)) {
      case frameAssembler::state::more: continue;
      case frameAssembler::state::malformed: shut(c); return false;
      case frameAssembler::state::whole: return complete(c, key);
    }
  }
}

bool streamGate::complete(conn& c, uint64_t key) {
  const std::span<const uint8_t> got = c.frame.packet();
  std::vector<uint8_t> pkt(got.begin(), got.end());
  // The connection leaves the poller before anyone else may read or close it.
  unwatch(c);
  if (c.take) {
    auto take = std::move(c.take);
    c.drop = nullptr;
    take(std::move(pkt));
    return false;
  }
  auto hs = crypto::NewServerHandshake(key_, pkt);
  if (!hs) {
    (void)c.c->Close();
    return false;
  }
  auto next = onFirst_(c.c, *hs, pkt);
  if (!next) return false;
  c.take = std::move(next->take);
  c.drop = std::move(next->drop);
  c.until = next->until;
  c.frame.reset(kMaxPacket);
  if (!watch(c, key)) return false;
  return readSome(c, key, false);  // the packet may be in already
}

void streamGate::loop() {
  base::NameThread("halvik-s-gate");
  std::unordered_map<uint64_t, conn> held;
  std::set<std::pair<base::Time, uint64_t>> expiry;  // each held connection's until
  std::vector<conn> added;
  std::vector<base::Poller::Event> events(kEventsPerWait);
  uint64_t nextKey = 0;
  size_t gone = 0;
  // Reads from the connection of key and forgets it once it is done with.
  const auto serve = [&](uint64_t key, conn& c, bool readable) {
    const base::Time before = c.until;
    if (!readSome(c, key, readable)) {
      expiry.erase({before, key});
      held.erase(key);
      gone++;
    } else if (c.until != before) {
      expiry.erase({before, key});
      expiry.insert({c.until, key});
    }
  };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      count_ -= std::exchange(gone, 0);
      if (closed_) break;
      added.swap(incoming_);
    }
    for (conn& a : added) {
      const uint64_t key = nextKey++;
      conn& c = held.emplace(key, std::move(a)).first->second;
      if (!watch(c, key)) {
        held.erase(key);
        gone++;
        continue;
      }
      expiry.insert({c.until, key});
      serve(key, c, false);  // what came in with the connection
    }
    added.clear();
    const base::Time now = base::Now();
    while (!expiry.empty() && expiry.begin()->first <= now) {
      const uint64_t key = expiry.begin()->second;
      expiry.erase(expiry.begin());
      auto it = held.find(key);
      shut(it->second);
      held.erase(it);
      gone++;
    }
    if (gone > 0) continue;  // counted before the wait
    const base::Duration timeout = expiry.empty() ? base::Duration(-1) : expiry.begin()->first - now;
    auto n = poller_->Wait(events, timeout);
    if (!n) continue;
    for (size_t i = 0; i < *n; i++) {
      auto it = held.find(events[i].key);
      if (it != held.end()) serve(it->first, it->second, true);
    }
  }
  std::vector<conn> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(incoming_);
    count_ = 0;
  }
  for (auto& [key, c] : held) shut(c);
  for (auto& c : rest) (void)c.c->Close();
}

}  // namespace halvik::server
