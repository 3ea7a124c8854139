// Matching received ACK frames against the packets in flight on every path, and declaring
// datagram packets lost by packet and time thresholds.
#include <algorithm>
#include <cassert>

#include "session/goodput.h"
#include "session/send_path.h"
#include "session/session.h"

namespace halvik::session {

namespace {
constexpr uint64_t kPacketThreshold = 3;
}  // namespace

void Session::onAck(base::Time now, const wire::Frame& f) {
  assert(holdsRank(lockRank::session));
  if (f.Ranges.empty()) return;
  uint64_t largest = f.Ranges.front().Hi;
  std::vector<sentPacket*>& group = ackGroup_;  // reused: no allocation per ACK once warm
  for (const auto& held : paths_) {
    path* p = held.get();
    group.clear();
    for (const auto& r : f.Ranges)
      for (auto it = sentByPN_.lower_bound(r.Lo); it != sentByPN_.end() && it->first <= r.Hi; ++it)
        if (!it->second->done && it->second->path == p) group.push_back(it->second);
    if (group.empty()) continue;
    std::sort(group.begin(), group.end(),
              [](const sentPacket* a, const sentPacket* b) { return a->seq < b->seq; });
    if (p->reliable) {
      // A stream transport delivers in order: everything sent before the highest acknowledged
      // packet has arrived.
      uint64_t top = group.back()->seq;
      group.clear();
      for (auto& sp : p->loss.sent)
        if (!sp.done && sp.seq <= top) group.push_back(&sp);
    }
    p->times.lastAcked = now;
    const sentPacket* last = group.back();
    if (!p->loss.anyAcked || last->seq > p->loss.largestAckedSeq) {
      p->loss.largestAckedSeq = last->seq;
      p->loss.anyAcked = true;
    }
    base::Duration delay = last->pn == largest ? base::Duration(f.AckDelay * 1000) : base::Duration(0);
    p->rtt.update(now - last->sent, delay);
    busy(*p, now);
    for (sentPacket* sp : group) {
      sp->done = true;
      sentByPN_.erase(sp->pn);
      p->loss.inFlight -= sp->size;
      onDelivered(*p, sp->size, now);
      for (const auto& c : sp->chunks) {
        auto it = streams_->find(c.id);
        if (it != streams_->end() && it->second->onAcked(c)) removeLocked(c.id);
      }
    }
    p->loss.ptoCount = 0;
    p->cc->onAcked(std::span<const sentPacket* const>(group.data(), group.size()), p->loss.inFlight, p->rtt, now);
    if (!p->reliable) detectLost(*p, now);
    p->loss.compactSent();
    checkBooksLocked(*p, "an ACK");
  }
}

void Session::detectLost(path& p, base::Time now) {
  assert(holdsRank(lockRank::session));
  p.loss.lossTime = base::Time{};
  if (!p.loss.anyAcked) return;
  base::Duration lossDelay = std::max(p.rtt.latest, p.rtt.smoothed) * 9 / 8;
  lossDelay = std::max(lossDelay, base::Duration(1'000'000));
  std::vector<sentPacket*>& lost = lostScratch_;  // reused like the ACK group
  lost.clear();
  for (auto& sp : p.loss.sent) {
    if (sp.done || sp.seq > p.loss.largestAckedSeq) continue;
    if (p.loss.largestAckedSeq - sp.seq >= kPacketThreshold || sp.sent <= now - lossDelay)
      lost.push_back(&sp);
    else
      p.loss.lossTime = minTime(p.loss.lossTime, sp.sent + lossDelay);
  }
  busy(p, now);
  for (sentPacket* sp : lost) {
    sp->done = true;
    sentByPN_.erase(sp->pn);
    stats_.PacketsLost++;
    p.loss.inFlight -= sp->size;
    requeueFrames(*sp);
  }
  if (!lost.empty()) p.cc->onLost(std::span<const sentPacket* const>(lost.data(), lost.size()), now);
}

}  // namespace halvik::session
