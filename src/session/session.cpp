// Creating, opening streams on, closing and reporting on a session.
#include "session/session.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <thread>

#include "session/errors.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Error;

// Members are initialised in the order the class declares them, so cfg_ already holds its defaults
// when the budgets and limits read it. Setting lastRecv_ to now makes the idle timeout count from
// creation, and the engaged streams_ marks the session as open.
Session::Session(const crypto::Keys& keys, bool isClient, uint64_t peerWindow, const Config& cfg,
                 base::Time now)
    : keys_(keys),
      isClient_(isClient),
      cfg_(cfg.withDefaults()),
      peerWindow_(peerWindow),
      sendBudget_(std::make_shared<budget>(cfg_.SessionBuffer)),
      recv_(std::make_shared<recvAccount>(cfg_.RecvBuffer)),
      maxStreams_(cfg_.MaxStreams),
      detachedAt_(now),
      streams_(std::in_place),
      nextID_(isClient ? 0 : 1),
      lastRecv_(now),
      accept_(static_cast<size_t>(cfg_.AcceptQueue)) {}

Session::~Session() {
  // Every task has ended (each holds a reference), so the joins are short. The last reference
  // may go on one of the session's own threads, which cannot join itself: it detaches itself
  // while still running. (A thread that has ended is never detached: see StartDetached.)
  for (auto& tt : threads_) {
    if (!tt.t.joinable()) continue;
    if (tt.t.get_id() == std::this_thread::get_id())
      tt.t.detach();
    else
      tt.t.join();
  }
}

void Session::keepThread(std::thread t, std::shared_ptr<std::atomic<bool>> finished) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threadsMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // A thread that sets finished has only its last few steps left, so joining it is short. The
      // calling thread is passed over because it cannot join itself.
      if (it->finished->load() && it->t.get_id() != std::this_thread::get_id()) {
        done.push_back(std::move(it->t));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({std::move(t), std::move(finished)});
  }
  // Joined after threadsMu_ is released, so other tasks being started need not wait for these
  // threads to exit.
  for (auto& d : done) d.join();
}

void Session::noThread(const Error& err) {
  logf("{}", err);
  closeWithError(err);
}

void Session::waitTasks() {
  // The count drops inside each thread shortly before it exits, so the joins below are still
  // needed to see the threads gone. A task calling this would wait for its own count.
  tasks_.Wait();
  std::vector<taskThread> all;
  {
    std::lock_guard lk(threadsMu_);
    all.swap(threads_);
  }
  for (auto& tt : all)
    if (tt.t.joinable()) tt.t.join();
}

std::shared_ptr<Session> newSession(const crypto::Keys& keys, bool isClient, uint64_t peerWindow,
                                    const Config& cfg) {
  auto s = std::make_shared<Session>(keys, isClient, peerWindow, cfg, base::Now());
  // Started only once the shared pointer exists, since trySpawn calls shared_from_this, which
  // cannot work inside the constructor.
  s->startSender();
  return s;
}

void Session::startSender() {
  if (!senderStarted_.exchange(true)) spawn([this] { sendLoop(); });
}

void Session::setIdentity(const sessionKeys& k) {
  std::lock_guard lk(mu_);
  id_ = k.id;
  secret_ = k.secret;
  static_ = k.local;
  serverPub_ = k.serverPub;
}

// Needs no lock: closeWithError writes err_ before it sets done_, and err_ is not read until done_
// is seen set.
Error Session::Err() const { return done_.IsSet() ? err_ : Error{}; }

// The stream gets only a weak reference to the session; a shared one would form a cycle with
// streams_ and keep both alive.
std::shared_ptr<Stream> Session::makeStreamLocked(uint64_t id, std::string dest) {
  auto s = std::make_shared<Stream>(streamParams{id, std::move(dest), cfg_.StreamWindow, peerWindow_,
                                                 weak_from_this(), sendBudget_, recv_});
  (*streams_)[id] = s;
  return s;
}

base::Result<std::shared_ptr<Stream>> Session::OpenStream(const std::string& dest) {
  // A longer destination would not fit the room of one packet, and its OPEN would never leave.
  if (dest.size() > kMaxDest)
    return base::Errorf("stream destination of {} bytes: at most {}", dest.size(), kMaxDest);
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(mu_);
    if (closedLocked()) return done_.IsSet() && err_ ? err_ : errSessionClosed;
    uint64_t id = nextID_;
    // Steps of two keep the sides apart: a client uses 0, 2, 4 and a server 1, 3, 5, so neither
    // has to ask the other for a free ID.
    nextID_ += 2;
    s = makeStreamLocked(id, dest);
    wire::Frame open;
    open.Type = wire::Type::Open;
    open.StreamID = id;
    open.Dest = dest;
    // Queued under the same lock that assigned the ID, so OPEN frames of concurrent callers enter
    // control_ in ID order.
    control_.push_back(std::move(open));
  }
  signal();
  return s;
}

Error Session::Close() {
  if (closing_.load()) return {};
  ending_.store(true);
  life_.second();
  std::vector<std::pair<std::shared_ptr<transport::Conn>, std::vector<uint8_t>>> byes;
  {
    std::lock_guard lk(mu_);
    if (!closedLocked()) {
      wire::Frame bye;
      bye.Type = wire::Type::Close;
      bye.Reason = "bye";
      std::vector<uint8_t> payload;
      wire::Append(payload, bye);
      for (const auto& p : paths_) {
        std::vector<uint8_t> pkt;
        pkt.reserve(payload.size() + crypto::packetOverhead);
        // Each path's farewell takes its own packet number, because the number serves as the nonce
        // and must not repeat.
        p->keys.Seal(pkt, sendPN_++, payload);
        byes.emplace_back(p->conn, std::move(pkt));
      }
    }
  }
  for (auto& [conn, pkt] : byes) {
    // The writes happen outside the lock, each with its own deadline of one second, so a stuck
    // connection cannot hold up the close for good.
    conn->SetDeadline(base::Now() + 1s);
    conn->WritePacket(pkt);  // best effort
  }
  closeWithError(errSessionClosed);
  return {};
}

// The first caller wins the exchange and does all the work; later calls return at once, perhaps
// before it has finished. err_ must be written before done_ is set, because Err reads it without a
// lock.
void Session::closeWithError(Error err) {
  if (closing_.exchange(true)) return;
  ending_.store(true);
  life_.second();
  err_ = err;
  done_.Set();
  std::optional<std::unordered_map<uint64_t, std::shared_ptr<Stream>>> streams;
  std::vector<std::shared_ptr<path>> paths;
  std::vector<std::shared_ptr<transport::Conn>> candidates;
  {
    std::lock_guard lk(mu_);
    // Taking the map out leaves streams_ empty, which is what closedLocked tests, so calls that
    // take the lock from here on see a closed session.
    streams.swap(streams_);
    paths = paths_;
    for (auto& [conn, echo] : candidates_) candidates.push_back(conn);
    candidates_.clear();
    active_.clear();
  }
  for (const auto& p : paths) removePath(p, err);
  for (const auto& c : candidates) c->Close();
  if (streams)
    for (auto& [id, s] : *streams) s->sessionClosed(err);
  sendBudget_->close();
  accept_.Close();
  if (onClose_) onClose_();
}

// Starts from the running counters and rebuilds the path figures on each call: the lowest smoothed
// RTT, and the sums of windows and pacing rates. Paths at 40 ms and 70 ms with windows of 30000
// and 50000 bytes give 40 ms and 80000.
session::Stats Session::Stats() {
  base::Time now = base::Now();
  std::lock_guard lk(mu_);
  session::Stats st = stats_;
  st.Paths.clear();
  st.SmoothedRTT = 0s;
  st.Window = 0;
  st.PacingRate = 0;
  for (const auto& p : paths_) {
    // A path that has lasted kYoung clears the count kept for its label. A label still at two or
    // more is left out of the list and the totals below.
    if (now - p->times.joined >= path::kYoung) sick_[p->label] = 0;
    if (sick_[p->label] >= 2) continue;
    if (st.SmoothedRTT == 0s || p->rtt.smoothed < st.SmoothedRTT) st.SmoothedRTT = p->rtt.smoothed;
    int64_t window = p->cc ? p->cc->window() : 0;
    st.Window += window;
    st.PacingRate += p->cc ? p->cc->pacingRate() : 0;
    st.Paths.push_back(PathStats{p->id, p->label, p->rtt.smoothed, p->loss.inFlight, window,
                                 sentOn_[p->id], p->loss.ptos});
  }
  return st;
}

int Session::NumStreams() {
  std::lock_guard lk(mu_);
  // streams_ holds no map once the session has closed, so it must not be dereferenced then.
  return closedLocked() ? 0 : static_cast<int>(streams_->size());
}

int Session::NumPaths() {
  std::lock_guard lk(mu_);
  return static_cast<int>(paths_.size());
}

std::shared_ptr<Stream> Session::Accept() {
  auto s = accept_.Pop();
  return s ? *s : nullptr;
}

std::shared_ptr<Stream> Session::TryAccept() {
  auto s = accept_.TryPop();
  return s ? *s : nullptr;
}

// Wakes whoever waits on the current event, then installs a fresh one, so that later waiters block
// until the next kick.
void Session::kickLocked() {
  ++kicks_;
  kick_->Set();
  kick_ = std::make_shared<base::Event>();
}

void Session::Kick() {
  {
    std::lock_guard lk(mu_);
    kickLocked();
    // Raises the owed probes to at least one without cutting a larger count: 0 becomes 1, 2 stays
    // 2.
    for (auto& p : paths_) p->probes = std::max(p->probes, 1);
  }
  signal();
}

void Session::markActive(const std::shared_ptr<Stream>& s) {
  {
    std::lock_guard lk(mu_);
    if (closedLocked() || s->queued) return;
    auto it = streams_->find(s->ID());
    // A stream already removed, or whose ID now maps to another object, is not queued. The queued
    // flag checked above keeps a stream from being entered twice.
    if (it == streams_->end() || it->second != s) return;
    s->queued = true;
    active_.push_back(s);
  }
  signal();
}

void Session::queueWindow(uint64_t id, uint64_t limit) {
  {
    std::lock_guard lk(mu_);
    if (closedLocked() || !streams_->count(id)) return;
    // A newer limit overwrites one not yet sent, so at most one update per stream is pending.
    windowUpd_[id] = limit;
  }
  signal();
}

void Session::resetStream(uint64_t id, uint64_t code) {
  {
    std::lock_guard lk(mu_);
    if (closedLocked()) return;
    wire::Frame r;
    r.Type = wire::Type::Reset;
    r.StreamID = id;
    r.Code = code;
    control_.push_back(std::move(r));
    removeLocked(id);
  }
  signal();
}

void Session::removeLocked(uint64_t id) {
  assert(holdsRank(lockRank::session));
  if (closedLocked()) return;
  auto it = streams_->find(id);
  if (it != streams_->end()) {
    // Receive accounting is released before the erase, which may drop the last reference to the
    // stream.
    it->second->releaseRecv();
    streams_->erase(it);
  }
  // Also drops a pending window update, which would otherwise still count as work and be sent for
  // a stream that is gone.
  windowUpd_.erase(id);
}

}  // namespace halvik::session
