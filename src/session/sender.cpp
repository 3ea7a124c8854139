// The send task: rounds of path maintenance, packet building on the paths the scheduler picks,
// data copies for idle paths, and the wait until the next thing falls due.
#include <algorithm>
#include <mutex>
#include <utility>

#include "base/select.h"
#include "base/thread_name.h"
#include "session/errors.h"
#include "session/pacing.h"
#include "session/send_path.h"
#include "session/send_timers.h"
#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

namespace {
const base::Error errIdle = base::New("idle timeout");
constexpr Duration kIdleWait = 1h;
constexpr size_t kPacketsPerPath = 10;
constexpr int kRoundsInPlace = 4;
}  // namespace

void Session::sendLoop() {
  base::NameThread(isClient_ ? "halvik-send" : "halvik-s-send");
  for (;;) {
    prepared r;
    {
      std::lock_guard lk(roundMu_);
      r = sendStep(base::Now());
      taskWait_.store(r.round.time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (r.err) return;
    if (r.sent || !r.remove.empty()) continue;
    if (base::Select({done_, wake_.Ready()}, r.round) == 0) return;
  }
}

void Session::sendInPlace() {
  std::unique_lock lk(roundMu_, std::try_to_lock);
  if (!lk.owns_lock()) {  // the send task is in a round: it takes another
    signal();
    return;
  }
  for (int i = 0; i < kRoundsInPlace; ++i) {
    prepared r = sendStep(base::Now());
    if (r.err) return;
    if (r.sent || !r.remove.empty()) continue;
    if (r.round.time_since_epoch().count() < taskWait_.load(std::memory_order_relaxed)) signal();
    return;
  }
  signal();  // more to send: the send task goes on with it
}

Session::prepared Session::sendStep(Time now) {
  prepared r = prepare(now);
  if (r.err) {
    closeWithError(r.err);
    return r;
  }
  for (auto& p : r.remove) removePath(p, p->stalled ? errPathStalled : errPathSilent, now);
  return r;
}

timerInputs Session::timerInputsLocked(Time now) {
  const Time ackAt = rx_.pending() && ackPath(paths_) ? rx_.deadline() : Time{};
  return timerInputsOf(paths_, idleAtLocked(), ackAt, workLocked(), now);
}

void Session::maintainLocked(Time now, std::vector<std::shared_ptr<path>>& remove) {
  const timerInputs in = timerInputsLocked(now);
  // Each deadline is taken just before its timer may fire: an earlier one changes later ones.
  auto due = [&](sendTimer t, const path& p) { return fallenDue(t, deadline(t, p, in), now); };
  for (const auto& p : paths_) {
    if (due(sendTimer::silence, *p)) {
      remove.push_back(p);
      continue;
    }
    if (due(sendTimer::stall, *p)) {
      p->stalled = true;
      remove.push_back(p);
      continue;
    }
    if (p->reliable) markQueueingLocked(*p, now);
    if (due(sendTimer::hedge, *p)) hedge(*p, now);
    if (due(sendTimer::loss, *p)) {
      detectLost(*p, now);
      p->loss.compactSent();
      checkBooksLocked(*p, "loss detection");
    }
    if (due(sendTimer::pto, *p)) onPTO(*p, now);
  }
}

void Session::markQueueingLocked(path& p, Time now) {
  if (!queueing(p) || !workLocked().any())
    p.times.queueSince = Time{};
  else if (base::IsZero(p.times.queueSince))
    p.times.queueSince = now;
}

Session::prepared Session::prepare(Time now) {
  prepared r;
  {
    std::lock_guard lk(mu_);
    r = prepareLocked(now);
    r.round = r.wake;
    // While packets arrive, a round at least every acknowledgement delay: the first packet
    // after an ACK then sets a deadline no earlier than that round, and need not wake the task.
    if (!rx_.pending() && now - lastRecv_ < recvTracker::kAckDelay)
      r.round = std::min(r.round, now + recvTracker::kAckDelay);
    plannedWake_ = r.sent || !r.remove.empty() ? now : r.round;  // the send task loops at once
  }
  // Sealed outside the lock, handed over in the order built.
  for (auto& [p, pkt] : staged_) {
    pkt.seal(p->keys);
    p->writer.out.TryPush(std::move(pkt));  // a closed queue drops it, like a loss on the way
  }
  // Each datagram path's run leaves in as few system calls as its connection takes.
  for (auto& [p, pkt] : staged_)
    if (std::exchange(p->writer.staged, 0) > 0) flushOut(p);
  staged_.clear();
  return r;
}

bool Session::stageLocked(path& p, outPacket&& pkt) {
  if (!p.writer.room()) return false;  // a full queue drops it, like a loss on the way
  for (const auto& q : paths_) {
    if (q.get() != &p) continue;
    ++p.writer.staged;
    staged_.emplace_back(q, std::move(pkt));
    return true;
  }
  return false;
}

Session::prepared Session::prepareLocked(Time now) {
  prepared r;
  r.wake = now + kIdleWait;
  if (closedLocked() || paths_.empty()) return r;
  if (fallenDue(sendTimer::idle, idleAtLocked(), now)) {
    r.err = errIdle;
    return r;
  }
  maintainLocked(now, r.remove);
  if (!r.remove.empty()) {
    r.wake = now;
    return r;
  }
  for (const auto& p : paths_)
    p->alone = std::none_of(paths_.begin(), paths_.end(), [&](const auto& q) { return q != p && q->loss.ptoCount == 0; });

  const size_t most = kPacketsPerPath * paths_.size();
  size_t built = 0;
  for (; built < most; ++built) {
    auto [p, data] = choosePath(paths_, workLocked(), now);
    if (!p && rx_.pending() && fallenDue(sendTimer::ack, rx_.deadline(), now)) {
      path* a = ackPath(paths_);
      if (path* q = ackBackup(paths_, a, now)) {
        if (auto pkt = buildPacket(*q, now, false); !pkt.empty()) {
          stageLocked(*q, std::move(pkt));
          r.sent = true;
        }
        rx_.repeat();
      }
      p = a;
      data = false;
    }
    if (!p) break;
    auto pkt = buildPacket(*p, now, data);
    if (pkt.empty()) break;
    stageLocked(*p, std::move(pkt));
    r.sent = true;
  }
  if (probeStale(now)) r.sent = true;
  if (built < most)  // out of work while the window had room
    for (const auto& p : paths_)
      if (windowRoom(*p) && (p->reliable || paceReady(*p, now))) p->cc->onAppLimited(p->loss.inFlight);
  r.wake = nextWake(now);
  return r;
}

Time Session::nextWake(Time now) { return nextDeadline(timerInputsLocked(now)); }

}  // namespace halvik::session
