// Matching received ACK frames against the packets in flight on every path. This is the first
// version of the send side's acknowledgement processing: it completes stream data, takes RTT
// samples and feeds the controller; time-threshold loss detection and the goodput estimator
// belong to the sender.
#include <algorithm>
#include <unordered_map>

#include "session/session.h"

namespace halvik::session {

void Session::onAck(base::Time now, const wire::Frame& f) {
  if (f.Ranges.empty()) return;
  uint64_t largest = f.Ranges.front().Hi;
  std::unordered_map<path*, std::vector<sentPacket*>> groups;
  for (const auto& r : f.Ranges) {
    for (auto it = sentByPN_.lower_bound(r.Lo); it != sentByPN_.end() && it->first <= r.Hi; ++it)
      if (!it->second->done) groups[it->second->path].push_back(it->second);
  }
  for (auto& [p, group] : groups) {
    std::sort(group.begin(), group.end(),
              [](const sentPacket* a, const sentPacket* b) { return a->seq < b->seq; });
    if (p->reliable) {
      // A stream transport delivers in order: everything sent before the highest acknowledged
      // packet has arrived.
      uint64_t top = group.back()->seq;
      group.clear();
      for (auto& sp : p->sent)
        if (!sp.done && sp.seq <= top) group.push_back(&sp);
    }
    p->lastAcked = now;
    const sentPacket* last = group.back();
    if (!p->anyAcked || last->seq > p->largestAckedSeq) {
      p->largestAckedSeq = last->seq;
      p->anyAcked = true;
    }
    base::Duration delay = last->pn == largest ? base::Duration(f.AckDelay * 1000) : base::Duration(0);
    p->rtt.update(now - last->sent, delay);
    for (sentPacket* sp : group) {
      sp->done = true;
      sentByPN_.erase(sp->pn);
      p->inFlight -= sp->size;
      for (const auto& c : sp->chunks) {
        auto it = streams_->find(c.id);
        if (it != streams_->end() && it->second->onAcked(c)) removeLocked(c.id);
      }
    }
    p->ptoCount = 0;
    if (p->cc) p->cc->onAcked(std::span<const sentPacket* const>(group.data(), group.size()), p->inFlight, p->rtt, now);
    while (!p->sent.empty() && p->sent.front().done) p->sent.pop_front();
  }
}

}  // namespace halvik::session
