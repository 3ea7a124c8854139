// The send task, first version: it keeps the session moving until the scheduler and the
// controller of the send side take its place. Every packet goes on the path that heard from
// the peer last; datagram paths run the time threshold and the probe time-out; the window is
// the controller's when one is plugged in, else a fixed one; nothing is paced.
#include <algorithm>
#include <mutex>

#include "base/rand.h"
#include "base/select.h"
#include "session/errors.h"
#include "session/jitter.h"
#include "session/liveness.h"
#include "session/session.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

namespace {
const base::Error errIdle = base::New("idle timeout");
constexpr Duration kIdleWait = 1h;
constexpr int64_t kDatagramWindow = 128 << 10;
constexpr int64_t kStreamWindow = 4 << 20;
constexpr size_t kControlSlack = 64;
constexpr int kWindowFrameRoom = 32;
constexpr int kStreamFrameRoom = 97;
constexpr int kStreamFrameHeader = 32;
constexpr uint64_t kPadBelow = 16384;
constexpr uint64_t kMaxPadding = 1500;

Time earliest(Time a, Time b) { return base::IsZero(a) ? b : (base::IsZero(b) ? a : std::min(a, b)); }

// A stream transport never loses packets, so its window only keeps the queue short.
int64_t windowOf(const path& p) {
  if (!p.cc) return p.reliable ? kStreamWindow : kDatagramWindow;
  if (!p.reliable) return p.cc->window();
  if (p.alone && p.rtt.hasSample) return kStreamWindow;
  return std::max<int64_t>(2 * p.cc->window(), 2 * p.maxPlain + 48);
}

bool hasRoom(const path& p) { return p.out.Size() < path::kQueueCap; }

Time keepAliveAt(const path& p) {
  Time t = p.lastSend + p.keepAlive;
  if (!p.reliable && !base::IsZero(p.lastRecvData) && p.lastRecv - p.lastRecvData < 10s)
    t = std::min(t, std::max(p.lastSend, p.lastRecv) + 1s);
  return t;
}

Time ptoAt(const path& p) {
  if (p.reliable || p.inFlight <= 0 || !base::IsZero(p.lossTime)) return Time{};
  Duration d = p.rtt.pto();
  return p.lastEliciting + std::min(std::max(d, Duration(2s)), d * (1 << std::min(p.ptoCount, 6)));
}
}  // namespace

void Session::sendLoop() {
  for (;;) {
    Time wakeAt;
    std::vector<std::shared_ptr<path>> dead;
    base::Error fatal;
    bool sent = sendRound(base::Now(), wakeAt, dead, fatal);
    if (fatal) {
      closeWithError(fatal);
      return;
    }
    for (auto& p : dead) removePath(p, p->stalled ? errPathStalled : errPathSilent);
    if (sent || !dead.empty()) continue;
    if (base::Select({done_, wake_.Ready()}, wakeAt) == 0) return;
  }
}

bool Session::sendRound(Time now, Time& wakeAt, std::vector<std::shared_ptr<path>>& dead, base::Error& fatal) {
  std::lock_guard lk(mu_);
  wakeAt = now + kIdleWait;
  if (closedLocked() || paths_.empty()) return false;
  if (now - lastRecv_ > cfg_.IdleTimeout) {
    fatal = errIdle;
    return false;
  }
  Time newest{};
  for (const auto& p : paths_) newest = std::max(newest, p->lastAcked);
  for (const auto& p : paths_) {
    p->alone = std::none_of(paths_.begin(), paths_.end(), [&](const auto& q) { return q != p && q->ptoCount == 0; });
    if (auto s = silentSince(*p, newest); s && now - *s > deadTimeout(*p)) {
      dead.push_back(p);
    } else if (auto d = stallDeadline(*p); d && now > *d) {
      p->stalled = true;
      dead.push_back(p);
    } else if (!p->reliable) {
      if (!base::IsZero(p->lossTime) && now >= p->lossTime) {
        detectLost(*p, now);
        while (!p->sent.empty() && p->sent.front().done) p->sent.pop_front();
      }
      if (Time t = ptoAt(*p); !base::IsZero(t) && now >= t) {
        // Probe time-out: two packets may go regardless of the window, carrying the data
        // still unacknowledged; the packets stay in flight until acknowledged or lost.
        p->ptoCount++;
        p->ptos++;
        p->lastPTO = now;
        p->probes = 2;
        for (auto& sp : p->sent)
          if (!sp.done && sp.ackEliciting) requeueFrames(sp);
      }
    }
  }
  if (!dead.empty()) {
    wakeAt = now;
    return false;
  }
  bool sent = false;
  size_t built = 0, most = 10 * paths_.size();
  for (; built < most; ++built) {
    auto [p, data] = pickPathLocked(now);
    if (!p) break;
    auto pkt = buildPacketLocked(*p, now, data);
    if (pkt.empty()) break;
    p->out.TryPush(std::move(pkt));  // a full queue drops it, like a loss on the way
    sent = true;
  }
  if (built < most)  // out of work: the window had room the sender did not use
    for (const auto& p : paths_)
      if (p->cc && windowOf(*p) >= p->inFlight + p->maxPlain + path::kOverhead) p->cc->onAppLimited(p->inFlight);
  wakeAt = lastRecv_ + cfg_.IdleTimeout;
  if (rx_.pending()) wakeAt = std::min(wakeAt, rx_.deadline());
  for (const auto& p : paths_) {
    wakeAt = std::min(wakeAt, keepAliveAt(*p));
    if (auto s = silentSince(*p, newest)) wakeAt = std::min(wakeAt, *s + deadTimeout(*p));
    if (auto d = stallDeadline(*p)) wakeAt = std::min(wakeAt, *d);
    wakeAt = earliest(wakeAt, ptoAt(*p));
    if (!p->reliable) wakeAt = earliest(wakeAt, p->lossTime);
  }
  wakeAt = std::max(wakeAt, now);
  return sent;
}

std::shared_ptr<path> Session::ackPathLocked() const {
  std::shared_ptr<path> best;
  for (const auto& p : paths_)
    if (hasRoom(*p) && (!best || p->lastRecv > best->lastRecv)) best = p;
  return best;
}

std::pair<std::shared_ptr<path>, bool> Session::pickPathLocked(Time now) {
  for (const auto& p : paths_)
    if (p->probes > 0 && hasRoom(*p)) return {p, true};
  for (const auto& p : paths_)
    if (keepAliveAt(*p) <= now && hasRoom(*p)) return {p, true};
  bool work = !control_.empty() || !windowUpd_.empty() || !active_.empty();
  if (work) {
    auto p = ackPathLocked();
    if (p && (!control_.empty() || !windowUpd_.empty() || p->inFlight + p->maxPlain + path::kOverhead <= windowOf(*p)))
      return {p, true};
  }
  if (rx_.pending() && rx_.deadline() <= now) return {ackPathLocked(), false};
  return {nullptr, false};
}

std::vector<uint8_t> Session::buildPacketLocked(path& p, Time now, bool data) {
  std::vector<uint8_t>& payload = payloadScratch_;
  payload.clear();
  sentPacket sp;
  sp.pn = sendPN_;
  sp.path = &p;
  sp.sent = now;
  bool pad = false;
  auto room = [&] { return static_cast<int64_t>(p.maxPlain) - static_cast<int64_t>(payload.size()); };
  if (rx_.pending()) wire::Append(payload, rx_.ackFrame(now));
  if (data) {
    while (!control_.empty() &&
           room() > static_cast<int64_t>(control_.front().Dest.size() + control_.front().Reason.size() + kControlSlack)) {
      wire::Frame f = std::move(control_.front());
      control_.pop_front();
      wire::Append(payload, f);
      if (f.Type == wire::Type::Open) pad = true;
      sp.control.push_back(std::move(f));
    }
    while (!windowUpd_.empty() && room() >= kWindowFrameRoom) {
      auto it = windowUpd_.begin();
      wire::Frame f;
      f.Type = wire::Type::Window;
      f.StreamID = it->first;
      f.Offset = it->second;
      windowUpd_.erase(it);
      wire::Append(payload, f);
      sp.control.push_back(std::move(f));
    }
    while (!active_.empty() && room() >= kStreamFrameRoom) {
      auto s = std::move(active_.front());
      active_.pop_front();
      auto c = s->nextChunk(room() - kStreamFrameHeader, chunkScratch_);
      if (!c) {
        s->queued = false;
        continue;
      }
      wire::Frame f;
      f.Type = wire::Type::Stream;
      f.StreamID = c->id;
      f.Offset = c->off;
      f.FIN = c->fin;
      f.Data = chunkScratch_;
      wire::Append(payload, f);
      sp.chunks.push_back(*c);
      if (c->off < kPadBelow) pad = true;
      if (s->hasData())
        active_.push_back(std::move(s));
      else
        s->queued = false;
    }
    if (p.probes > 0) --p.probes;
    if (sp.chunks.empty() && sp.control.empty()) wire::Append(payload, wire::Frame{.Type = wire::Type::Ping});
    sp.ackEliciting = true;
    p.lastEliciting = now;
  }
  if (payload.empty()) return {};
  if (pad && !cfg_.NoPadding) {
    uint64_t n = std::min<uint64_t>(base::FastRandN(kMaxPadding + 1), static_cast<uint64_t>(std::max<int64_t>(room(), 0)));
    payload.resize(payload.size() + n, 0);
  }
  std::vector<uint8_t> pkt;
  pkt.reserve(payload.size() + crypto::packetOverhead);
  p.keys.Seal(pkt, sendPN_++, payload);
  p.lastSend = now;
  p.keepAlive = jitter(cfg_.KeepAlive);
  sp.size = static_cast<int64_t>(pkt.size());
  if (!sp.chunks.empty()) p.lastData = now;
  stats_.PacketsSent++;
  stats_.BytesSent += pkt.size();
  sentOn_[p.id]++;
  if (p.cc) p.cc->onSent(sp, p.inFlight, now);
  if (sp.ackEliciting) {
    sp.seq = p.seq++;
    p.inFlight += sp.size;
    p.sent.push_back(std::move(sp));
    sentByPN_[p.sent.back().pn] = &p.sent.back();
  }
  return pkt;
}

}  // namespace halvik::session
