#include "server/relay_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/log.h"
#include "base/thread_name.h"
#include "server/relay_state.h"

namespace halvik::server {

namespace {

// Bytes one direction of a relay moves in a turn before the others get theirs.
constexpr size_t kTurn = 256 * 1024;
// How often relays whose destination takes nothing are looked at for their write time-out.
constexpr base::Duration kStallCheck = std::chrono::milliseconds(250);
constexpr size_t kEventsPerWait = 256;

}  // namespace

bool relayLoop::inbox::post(const std::shared_ptr<loopRelay>& r, bool isNew) {
  if (!isNew && r->queued.exchange(true)) return true;
  bool wake;
  {
    std::lock_guard lk(mu);
    if (stopped) return false;
    wake = added.empty() && ready.empty();
    (isNew ? added : ready).push_back(r);
  }
  if (wake) poller->Wake();
  return true;
}

base::Result<std::unique_ptr<relayLoop>> relayLoop::Start() {
  auto p = base::Poller::Make();
  if (!p) return p.error();
  auto in = std::make_shared<inbox>();
  in->poller = std::move(*p);
  std::unique_ptr<relayLoop> l(new relayLoop(std::move(in)));
  try {
    l->thread_ = std::thread([self = l.get()] {
      base::NameThread("relays");
      self->run();
    });
  } catch (const std::system_error& e) {
    return base::Errorf("no thread for the relays: {}", e.what());
  }
  return l;
}

relayLoop::~relayLoop() { Stop(); }

void relayLoop::Stop() {
  {
    std::lock_guard lk(in_->mu);
    in_->stopped = true;
  }
  in_->poller->Wake();
  if (thread_.joinable()) thread_.join();
}

void relayGroup::closeAll() {
  std::vector<std::shared_ptr<loopRelay>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [p, w] : live_)
      if (auto r = w.lock()) all.push_back(std::move(r));
  }
  for (auto& r : all) r->in->post(r, false);
}

void relayLoop::Add(std::shared_ptr<session::Stream> st, int fd, base::Duration writeTimeout,
                    std::shared_ptr<relayGroup> group) {
  admit(std::make_shared<tcpRelay>(in_, std::move(st), fd, writeTimeout, std::move(group)));
}

void relayLoop::AddDatagrams(std::shared_ptr<session::Stream> st, int fd, base::Duration idle,
                             const datagramCodec& codec, std::shared_ptr<relayGroup> group) {
  admit(std::make_shared<udpRelay>(in_, std::move(st), fd, idle, codec, std::move(group)));
}

void relayLoop::admit(std::shared_ptr<loopRelay> r) {
  if (in_->post(r, true)) return;
  r->st->Close();
  ::close(r->fd);
}

base::Duration relayLoop::nextWait(base::Time now) const {
  if (!again_.empty()) return base::Duration::zero();
  base::Duration wait(-1);
  if (!stalled_.empty()) wait = kStallCheck;
  if (!datagrams_.empty()) {
    const base::Duration idle = std::max(idleDue_ - now, base::Duration::zero());
    wait = wait < base::Duration::zero() ? idle : std::min(wait, idle);
  }
  return wait;
}

void relayLoop::run() {
  std::vector<base::Poller::Event> events(kEventsPerWait);
  std::vector<std::shared_ptr<loopRelay>> added, ready, again;
  base::Time nextCheck{};
  for (;;) {
    auto n = in_->poller->Wait(events, nextWait(base::Now()));
    if (!n) {
      base::Logf("relays: {}", n.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool stopped;
    {
      std::lock_guard lk(in_->mu);
      stopped = in_->stopped;
      added.swap(in_->added);
      ready.swap(in_->ready);
    }
    if (stopped) break;
    for (auto& r : added) start(r);
    for (size_t i = 0; n && i < *n; i++) {
      auto* r = reinterpret_cast<loopRelay*>(static_cast<uintptr_t>(events[i].key));
      if (!r->finished) pump(*r);
    }
    again.clear();
    again.reserve(again_.size());
    for (loopRelay* r : again_)
      if (auto it = relays_.find(r); it != relays_.end()) again.push_back(it->second);
    again_.clear();
    for (auto& r : again)
      if (!r->finished) pump(*r);
    for (auto& r : ready) {
      r->queued.store(false);
      if (!r->finished) pump(*r);
    }
    added.clear();
    ready.clear();
    again.clear();
    if (!stalled_.empty() || !datagrams_.empty()) {
      const base::Time now = base::Now();
      if (!stalled_.empty() && now >= nextCheck) {
        nextCheck = now + kStallCheck;
        sweepStalled(now);
      }
      if (!datagrams_.empty() && now >= idleDue_) sweepIdle(now);
    }
    done_.clear();
  }
  // Stopping: every relay closes, the ones not started yet too.
  for (auto& r : added) start(r);
  for (auto& r : ready) r->queued.store(false);
  std::vector<loopRelay*> all;
  for (auto& [p, r] : relays_) all.push_back(p);
  for (loopRelay* r : all) finish(*r);
  {
    std::lock_guard lk(in_->mu);
    for (auto& r : in_->added) {
      r->st->Close();
      ::close(r->fd);
    }
    in_->added.clear();
    in_->ready.clear();
  }
  done_.clear();
}

void relayLoop::start(const std::shared_ptr<loopRelay>& r) {
  relays_.emplace(r.get(), r);
  live_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(r->group->mu_);
    r->closing = r->group->closed_;
    r->group->live_.emplace(r.get(), r);
  }
  r->st->SetReadyHook([w = std::weak_ptr<loopRelay>(r)] {
    if (auto p = w.lock()) p->in->post(p, false);
  });
  if (r->what == loopRelay::kind::datagrams) {
    auto& u = static_cast<udpRelay&>(*r);
    u.last = base::Now();
    if (datagrams_.empty() || u.last + u.idle < idleDue_) idleDue_ = u.last + u.idle;
    datagrams_.insert(&u);
  }
  pump(*r);
}

void relayLoop::pump(loopRelay& r) {
  if (!r.closing) r.closing = r.group->closed_.load();
  if (r.what == loopRelay::kind::bytes)
    pumpBytes(static_cast<tcpRelay&>(r));
  else
    pumpDatagrams(static_cast<udpRelay&>(r));
}

void relayLoop::pumpBytes(tcpRelay& r) {
  bool ok = !r.closing && fromDestination(r) && toDestination(r);
  // The socket is watched for reading while its bytes have somewhere to go and for writing
  // while bytes wait for it.
  if (ok && !(r.upDone && r.downDone) &&
      watch(r, !r.socketEOF && !r.holdsForStream(), r.holdsForSocket()))
    return;
  finish(r);
}

// The destination's bytes into the stream; its end becomes the stream's CloseWrite once the
// stream has taken every byte before it.
bool relayLoop::fromDestination(tcpRelay& r) {
  size_t moved = 0;
  for (;;) {
    if (r.holdsForStream()) {
      auto w = r.st->TryWrite(std::span<const uint8_t>(r.toStream).subspan(r.toStreamOff));
      if (w.err) return false;
      if (w.n == 0) return true;  // the stream's hook tells of room
      r.toStreamOff += w.n;
      if (!r.holdsForStream()) {
        r.toStream.clear();
        r.toStreamOff = 0;
      }
      continue;
    }
    if (r.socketEOF) {
      if (!r.upDone) {
        r.upDone = true;
        r.st->CloseWrite();
      }
      return true;
    }
    if (moved >= kTurn) return true;  // still readable: the poller reports it again
    ssize_t n = ::recv(r.fd, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wouldBlock(errno);
    }
    if (n == 0) {
      r.socketEOF = true;
      continue;
    }
    moved += size_t(n);
    auto w = r.st->TryWrite(std::span<const uint8_t>(chunk_.data(), size_t(n)));
    if (w.err) return false;
    if (w.n < size_t(n)) r.toStream.assign(chunk_.begin() + w.n, chunk_.begin() + n);
  }
}

// The stream's bytes to the destination; the stream's end becomes a shutdown of the socket's
// sending side once every byte before it is written.
bool relayLoop::toDestination(tcpRelay& r) {
  size_t moved = 0;
  while (!r.downDone) {
    if (r.holdsForSocket()) {
      ssize_t n = ::send(r.fd, r.toSocket.data() + r.toSocketOff, r.toSocket.size() - r.toSocketOff,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) return false;
        if (stalled_.insert(&r).second) r.headway = base::Now();
        return true;
      }
      r.toSocketOff += size_t(n);
      r.headway = base::Now();
      if (!r.holdsForSocket()) {
        r.toSocket.clear();
        r.toSocketOff = 0;
        stalled_.erase(&r);
      }
      continue;
    }
    if (r.streamEOF) {
      r.downDone = true;
      ::shutdown(r.fd, SHUT_WR);
      break;
    }
    if (moved >= kTurn) {
      again_.push_back(&r);
      break;
    }
    auto got = r.st->TryRead(std::span<uint8_t>(chunk_.data(), chunk_.size()));
    if (got.err) {
      if (!base::Is(got.err, base::ErrEOF)) return false;
      r.streamEOF = true;
      continue;
    }
    if (got.n == 0) break;  // the stream's hook tells of more
    moved += got.n;
    ssize_t n = ::send(r.fd, chunk_.data(), got.n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EINTR && !wouldBlock(errno)) return false;
      n = 0;
    }
    if (size_t(n) < got.n) r.toSocket.assign(chunk_.begin() + n, chunk_.begin() + got.n);
  }
  return true;
}

// A socket watched for neither direction is not watched at all.
bool relayLoop::watch(loopRelay& r, bool read, bool write) {
  if (read == r.watchRead && write == r.watchWrite) return true;
  const uint64_t key = reinterpret_cast<uintptr_t>(&r);
  const bool was = r.watchRead || r.watchWrite;
  base::Error err;
  if (!read && !write)
    err = in_->poller->Remove(r.fd);
  else if (was)
    err = in_->poller->Modify(r.fd, key, read, write);
  else
    err = in_->poller->Add(r.fd, key, read, write);
  if (err) {
    base::Logf("relays: {}", err);
    return false;
  }
  r.watchRead = read;
  r.watchWrite = write;
  return true;
}

void relayLoop::finish(loopRelay& r) {
  if (r.finished) return;
  r.finished = true;
  if (r.watchRead || r.watchWrite) (void)in_->poller->Remove(r.fd);
  {
    std::lock_guard lk(r.group->mu_);
    r.group->live_.erase(&r);
  }
  if (r.what == loopRelay::kind::bytes)
    stalled_.erase(static_cast<tcpRelay*>(&r));
  else
    datagrams_.erase(static_cast<udpRelay*>(&r));
  r.st->Close();
  r.st.reset();
  ::close(r.fd);
  r.fd = -1;
  auto it = relays_.find(&r);
  done_.push_back(std::move(it->second));
  relays_.erase(it);
  live_.fetch_sub(1, std::memory_order_relaxed);
}

void relayLoop::sweepStalled(base::Time now) {
  std::vector<tcpRelay*> late;
  for (tcpRelay* r : stalled_)
    if (now - r->headway >= r->writeTimeout) late.push_back(r);
  for (tcpRelay* r : late) finish(*r);
}

}  // namespace halvik::server
