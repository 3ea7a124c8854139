#include "server/stream_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/thread_name.h"

namespace halvik::server {

base::Result<std::unique_ptr<streamGate>> streamGate::Start(const crypto::KeyPair& key, base::Duration firstTimeout,
                                                            size_t max, onFirst f) {
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::Errorf("eventfd: {}", std::strerror(errno));
  std::unique_ptr<streamGate> g(new streamGate(key, firstTimeout, max, std::move(f), wake));
  g->thread_ = std::thread([p = g.get()] { p->loop(); });
  return g;
}

streamGate::~streamGate() {
  Close();
  ::close(wake_);
}

void streamGate::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

size_t streamGate::held() {
  std::lock_guard lk(mu_);
  return count_;
}

void streamGate::shut(conn& c) {
  (void)c.c->Close();
  if (auto drop = std::move(c.drop)) drop();
}

void streamGate::add(base::Socket s) {
  const int fd = s.fd();
  std::shared_ptr<transport::Conn> c = transport::NewTCPConn(std::move(s));
  const base::Time until = base::Now() + firstTimeout_;
  c->SetDeadline(until);  // the reply's write too
  {
    std::lock_guard lk(mu_);
    if (!closed_ && count_ < max_) {
      count_++;
      incoming_.push_back(conn{fd, std::move(c), frameAssembler(kMaxFirstMessage), until, {}, {}});
    }
  }
  if (c) {
    (void)c->Close();
    return;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool streamGate::readSome(conn& c) {
  for (;;) {
    const std::span<uint8_t> room = c.frame.room();
    const ssize_t n = ::recv(c.fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      shut(c);
      return false;
    }
    switch (c.frame.filled(size_t(n))) {
      case frameAssembler::state::more: continue;
      case frameAssembler::state::malformed: shut(c); return false;
      case frameAssembler::state::whole: return complete(c);
    }
  }
}

bool streamGate::complete(conn& c) {
  const std::span<const uint8_t> got = c.frame.packet();
  std::vector<uint8_t> pkt(got.begin(), got.end());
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
  return readSome(c);  // the packet may be there already
}

void streamGate::loop() {
  base::NameThread("halvik-s-gate");
  std::vector<conn> held;
  std::vector<pollfd> fds;
  std::vector<char> keep;
  // Forgets the connections that keep marks as done with.
  auto sweep = [&] {
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); i++)
      if (keep[i]) {
        if (kept != i) held[kept] = std::move(held[i]);
        kept++;
      }
    const size_t gone = held.size() - kept;
    held.resize(kept);
    std::lock_guard lk(mu_);
    count_ -= gone;
  };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      for (auto& c : incoming_) held.push_back(std::move(c));
      incoming_.clear();
    }
    const base::Time now = base::Now();
    base::Time next{};
    keep.assign(held.size(), 1);
    for (size_t i = 0; i < held.size(); i++) {
      if (now >= held[i].until) {
        shut(held[i]);
        keep[i] = 0;
      } else if (base::IsZero(next) || held[i].until < next) {
        next = held[i].until;
      }
    }
    sweep();
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    for (const conn& c : held) fds.push_back(pollfd{c.fd, POLLIN, 0});
    int timeout = -1;
    if (!base::IsZero(next))
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    keep.assign(held.size(), 1);
    for (size_t i = 0; i < held.size(); i++)
      if (fds[i + 1].revents && !readSome(held[i])) keep[i] = 0;
    sweep();
  }
  std::vector<conn> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(incoming_);
    count_ = 0;
  }
  for (auto& c : held) shut(c);
  for (auto& c : rest) shut(c);
}

}  // namespace halvik::server
