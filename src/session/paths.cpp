// Adding and removing paths, and the two tasks of each path.
#include <algorithm>
#include <array>
#include <cassert>
#include <mutex>

#include "base/thread_name.h"
#include "session/datagram_buffers.h"
#include "session/errors.h"
#include "session/jitter.h"
#include "session/send_path.h"
#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Error;

namespace {
constexpr size_t kProbeAllFrom = 4;
constexpr size_t kMaxCandidates = 8;
constexpr size_t kWakeRun = 64;  // packets dispatched at most before the wake-ups they owe

// Empties a run of written packets, keeping their storage for the next ones.
void recycle(std::vector<outPacket>& run) {
  for (auto& pkt : run) giveDatagramBuffer(std::move(pkt.buf));
  run.clear();
}
}  // namespace

std::shared_ptr<path> Session::pathOfLocked(const transport::Conn* conn) const {
  assert(holdsRank(lockRank::session));
  for (const auto& p : paths_)
    if (p->conn.get() == conn) return p;
  return nullptr;
}

std::shared_ptr<path> Session::addPath(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys,
                                       const std::string& label, bool startRecv, bool joined) {
  base::Time now = base::Now();
  auto [p, victim, wasCandidate] = attachPath(conn, keys, label, joined, now);
  if (!p) return nullptr;
  if (wasCandidate) conn->SetDeadline(base::Time{});
  // A path that joins a running session may fail alone; the session cannot run without its
  // first one.
  const auto start = [&](auto task) {
    if (!joined) {
      spawn(std::move(task));
      return Error{};
    }
    return trySpawn(std::move(task));
  };
  Error err;
  if (p->reliable) err = start([this, p = p] { writeLoop(p); });
  if (!err && startRecv) err = start([this, conn, keys] { recvLoop(conn, keys); });
  announcePath(p, victim, now);
  if (err) {
    removePath(p, err, now);
    return nullptr;
  }
  return p;
}

std::shared_ptr<path> Session::addPathAt(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys,
                                         const std::string& label, bool joined, base::Time now) {
  auto [p, victim, wasCandidate] = attachPath(conn, keys, label, joined, now);
  if (!p) return nullptr;
  p->writer.flushers.store(1);  // as if a task were writing the path: flushes leave its packets queued
  announcePath(p, victim, now);
  return p;
}

Session::attached Session::attachPath(const std::shared_ptr<transport::Conn>& conn, const crypto::Keys& keys,
                                      const std::string& label, bool joined, base::Time now) {
  std::shared_ptr<path> p, victim;
  bool wasCandidate = false;
  {
    std::unique_lock lk(mu_);
    if (closedLocked()) {
      lk.unlock();
      conn->Close();
      return {};
    }
    hsEcho echo;
    if (auto it = candidates_.find(conn); it != candidates_.end()) {
      echo = std::move(it->second);
      candidates_.erase(it);
      wasCandidate = true;
    }
    p = newPath(nextPathID_++, conn, label, now);
    p->keys = keys;
    p->times.keepAlive = jitter(cfg_.KeepAlive);
    if (!p->reliable) p->echo = std::move(echo);
    if (paths_.size() >= kProbeAllFrom)
      for (auto& q : paths_) q->probes = std::max(q->probes, 1);
    if (paths_.size() >= kMaxPaths) {
      victim = paths_.front();
      for (auto& q : paths_)
        if (q->times.lastRecv < victim->times.lastRecv) victim = q;
      // Out of the list at once, so that a concurrent add neither sees seven paths nor picks
      // the same victim; removePath below does the rest.
      paths_.erase(std::find(paths_.begin(), paths_.end(), victim));
    }
    paths_.push_back(p);
    detachedAt_ = base::Time{};
    if (joined) {
      stats_.Resumes++;
      p->probes = 1;
      if (isClient_) kickLocked();
    } else if (isClient_) {
      p->probes = 1;
    }
  }
  return {p, victim, wasCandidate};
}

void Session::announcePath(const std::shared_ptr<path>& p, const std::shared_ptr<path>& victim, base::Time now) {
  if (victim) removePath(victim, errTooManyPaths, now);
  logf("path {} up: {}", p->id, p->label);
  if (cfg_.OnPath) cfg_.OnPath(p->label, true, Error{});
  signal();
}

void Session::removePath(const std::shared_ptr<path>& p, const Error& reason) {
  removePath(p, reason, base::Now());
}

void Session::removePath(const std::shared_ptr<path>& p, const Error& reason, base::Time now) {
  bool keepCandidate = false;
  bool lastGone = false;
  base::Time detached;
  {
    std::lock_guard lk(mu_);
    if (p->removed) return;
    p->removed = true;
    paths_.erase(std::remove(paths_.begin(), paths_.end(), p), paths_.end());
    bool open = !closedLocked();
    for (auto& sp : p->loss.sent) {
      sentByPN_.erase(sp.pn);
      if (sp.done) continue;
      sp.done = true;
      if (open) requeueFrames(sp);
    }
    p->loss.sent.clear();
    p->loss.inFlight = 0;
    checkBooksLocked(*p, "the path's removal");
    if (isClient_ && open && !base::Is(reason, errEndpointDropped)) {
      if (now - p->times.joined >= path::kYoung)
        sick_[p->label] = 0;
      else
        sick_[p->label]++;
    }
    if (paths_.empty() && open) {
      detachedAt_ = now;
      lastGone = !isClient_;
      detached = now;
    }
    if (!isClient_ && open && base::Is(reason, errPathSilent) && !p->reliable &&
        candidates_.size() < kMaxCandidates) {
      hsEcho echo = p->echo;
      echo.at = now;
      candidates_[p->conn] = std::move(echo);
      keepCandidate = true;
    }
  }
  p->writer.out.Close();
  if (keepCandidate)
    p->conn->SetDeadline(now + candidateTimeout());
  else
    p->conn->Close();
  logf("path {} down ({}): {}", p->id, p->label, reason);
  if (cfg_.OnPath) cfg_.OnPath(p->label, false, reason);
  p->gone.Set();  // after the report, so that whoever waits for it also sees the report
  if (lastGone) expireDetached(detached);
  signal();
}

bool Session::writeOne(const std::shared_ptr<path>& p, const outPacket& pkt) {
  assert(pkt.sealed);
  return wrote(p, p->conn->WritePacket(pkt.buf), 1);
}

bool Session::wrote(const std::shared_ptr<path>& p, Error err, size_t n) {
  if (err) {
    removePath(p, err);  // closes out: nothing is queued after the drain below
    while (p->writer.out.TryPop()) {
    }
    return false;
  }
  size_t left = p->writer.out.Size();
  // Wakes the sender as the queue drains to where the path is ready again.
  if ((left <= kReadyQueueLimit && left + n > kReadyQueueLimit) || (p->reliable && left == 1)) signal();
  return true;
}

void Session::writeQueued(const std::shared_ptr<path>& p) {
  // A task that finds another writing leaves its packets to it.
  if (p->writer.flushers.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  // In runs, so that the connection can hand several datagrams to the system at once.
  std::vector<outPacket>& run = p->writer.run;
  std::array<std::span<const uint8_t>, writerState::kWriteRun> bufs;
  int asked = 1;
  do {
    for (bool ok = true; ok;) {
      while (run.size() < bufs.size()) {
        auto more = p->writer.out.TryPop();
        if (!more) break;
        run.push_back(std::move(*more));
      }
      if (run.empty()) break;
      if (p->writer.out.Closed()) {  // the path is gone: what is left is dropped, like a loss
        recycle(run);
        continue;
      }
      for (size_t i = 0; i < run.size(); i++) {
        assert(run[i].sealed);
        bufs[i] = run[i].buf;
      }
      ok = wrote(p, p->conn->WritePackets(std::span(bufs).first(run.size())), run.size());
      recycle(run);
    }
    // Packets queued by a task that asked during this pass are written in another.
  } while (!p->writer.flushers.compare_exchange_strong(asked, 0, std::memory_order_acq_rel));
}

void Session::flushOut(const std::shared_ptr<path>& p) {
  // A stream path's write task takes packets as they are queued: a stream write can block for
  // long. A datagram write does not wait for the peer, so the send task makes it itself,
  // sparing a hand-off to another thread.
  if (!p->reliable) writeQueued(p);
}

void Session::writeLoop(std::shared_ptr<path> p) {
  base::NameThread(isClient_ ? "halvik-write" : "halvik-s-write");
  while (auto pkt = p->writer.out.Pop())
    if (!writeOne(p, *pkt)) return;
}

void Session::recvLoop(std::shared_ptr<transport::Conn> conn, crypto::Keys keys) {
  base::NameThread(isClient_ ? "halvik-recv" : "halvik-s-recv");
  const bool datagram = conn->kind() == transport::Kind::Datagram;
  std::vector<wire::Frame> frames;
  // A packet as read stays as it came (the server recognises a repeated first message by it)
  // and is opened into pkt. It is read into scratch where the connection keeps no buffer that
  // it could lend.
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> pkt;
  std::span<const uint8_t> in;
  // Threads woken for the packets read so far, once the connection has none left at hand (or
  // a run grows long: a queue that is fed as fast as it is read would hold them off for good).
  recvWakes wakes(*this, datagram);
  size_t held = 0;
  // Where the connection tells when a read is about to wait, they are held until then: receives
  // that each find more queued make one send round (one ACK) between them.
  struct readWaitHook {
    transport::Conn& conn;
    const bool set;
    ~readWaitHook() {
      if (set) conn.OnReadWait({});
    }
  } hook{*conn, conn->OnReadWait([&wakes, &held] {
           wakes.flush();
           held = 0;
         })};
  for (;;) {
    if (++held > kWakeRun || (!hook.set && !conn->Buffered())) {
      wakes.flush();
      held = 0;
    }
    if (Error err = conn->ReadPacketView(scratch, in)) {
      connFailed(conn, base::Is(err, base::ErrEOF) ? errSessionClosed : err);
      return;
    }
    int64_t size = static_cast<int64_t>(in.size());
    if (pkt.size() < in.size()) pkt.resize(in.size());
    auto opened = keys.OpenTo(in, pkt);
    if (!opened.ok()) {
      if (!datagram) {
        connFailed(conn, opened.error());
        return;
      }
      if (!isClient_) {
        std::vector<uint8_t> reply;
        {
          std::lock_guard lk(mu_);
          if (auto p = pathOfLocked(conn.get()); p && std::ranges::equal(p->echo.msg1, in))
            reply = p->echo.reply;
          else if (auto it = candidates_.find(conn); it != candidates_.end() && std::ranges::equal(it->second.msg1, in))
            reply = it->second.reply;
        }
        if (!reply.empty()) conn->WritePacket(reply);
      }
      continue;
    }
    std::shared_ptr<path> p;
    bool candidate = false;
    {
      std::lock_guard lk(mu_);
      p = pathOfLocked(conn.get());
      if (!p && !isClient_) {
        auto it = candidates_.find(conn);
        if (it != candidates_.end()) {
          if (rx_.isDuplicate(opened->Number))
            candidates_.erase(it);  // a replay cannot revive a connection
          else
            candidate = true;
        }
      }
    }
    if (!p) {
      if (!candidate) {
        conn->Close();
        return;
      }
      std::string label = std::string(transport::KindText(conn->kind())) + " " + conn->RemoteAddr();
      p = addPath(conn, keys, label, false, true);
      if (!p) return;
    }
    if (Error err = wire::Parse(opened->Payload, frames)) {
      closeWithError(err);
      return;
    }
    if (Error err = onPacket(*p, opened->Number, size, frames, base::Now(), wakes)) {
      closeWithError(err);
      return;
    }
  }
}

void Session::connFailed(const std::shared_ptr<transport::Conn>& conn, const Error& err) {
  if (done_.IsSet()) return;
  std::shared_ptr<path> p;
  {
    std::lock_guard lk(mu_);
    p = pathOfLocked(conn.get());
    candidates_.erase(conn);
  }
  if (p)
    removePath(p, err);
  else
    conn->Close();
}

void Session::addCandidate(std::shared_ptr<transport::Conn> conn, const crypto::Keys& keys, hsEcho echo) {
  {
    std::unique_lock lk(mu_);
    if (closedLocked() || candidates_.size() >= kMaxCandidates) {
      lk.unlock();
      conn->Close();
      return;
    }
    echo.at = base::Now();
    candidates_[conn] = std::move(echo);
  }
  conn->SetDeadline(base::Now() + candidateTimeout());
  if (Error err = trySpawn([this, conn, keys] { recvLoop(conn, keys); })) {  // only this join fails
    logf("joining {}: {}", conn->RemoteAddr(), err);
    {
      std::lock_guard lk(mu_);
      candidates_.erase(conn);
    }
    conn->Close();
  }
}

void Session::setPeer(const crypto::Key& clientPub, std::function<void()> onClose) {
  clientPub_ = clientPub;
  onClose_ = std::move(onClose);
}

base::Duration Session::candidateTimeout() const {
  return std::max(cfg_.HandshakeTimeout, 3 * cfg_.KeepAlive);
}

void Session::expireDetached(base::Time detachedAt) {
  spawn([this, detachedAt] {
    if (done_.WaitUntil(detachedAt + cfg_.ResumeTimeout)) return;
    bool expire;
    {
      std::lock_guard lk(mu_);
      expire = !closedLocked() && paths_.empty() && detachedAt_ == detachedAt;
    }
    if (expire) closeWithError(errNoResume);
  });
}

}  // namespace halvik::session
