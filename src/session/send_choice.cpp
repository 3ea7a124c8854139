#include "session/send_choice.h"

#include <algorithm>

#include "session/send_path.h"

namespace halvik::session {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

namespace {
constexpr Duration kAckBackupFloor = 300ms;
constexpr Duration kHedgeSlack = 100ms;
constexpr Duration kHedgeFloor = 500ms;

int fullSize(const path& a, const path& b) { return std::max(a.maxPlain, b.maxPlain); }
}  // namespace

bool better(const path& a, const path& b, Time now) {
  bool ha = a.loss.ptoCount == 0, hb = b.loss.ptoCount == 0;
  if (ha != hb) return ha;
  if (!ha && (fresher(a, b) || fresher(b, a))) return fresher(a, b);
  int size = fullSize(a, b);
  return deliveryTime(a, size, now) < deliveryTime(b, size, now);
}

pathChoice choosePath(pathList paths, sendWork work, Time now) {
  for (const auto& p : paths)
    if (p->probes > 0 && p->writer.room()) return {p.get(), true};
  for (const auto& p : paths)
    if (keepAliveAt(*p) <= now && p->writer.room()) return {p.get(), true};
  if (!work.any()) return {};
  if (work.control)
    if (path* a = ackPath(paths)) return {a, true};
  path* bestReady = nullptr;
  path* bestHealthy = nullptr;
  for (const auto& p : paths) {
    if (ready(*p, now) && (!bestReady || better(*p, *bestReady, now))) bestReady = p.get();
    if (p->loss.ptoCount == 0 && (!bestHealthy || better(*p, *bestHealthy, now))) bestHealthy = p.get();
  }
  if (!bestReady) return {};
  if (bestHealthy && bestHealthy != bestReady && bestReady->loss.ptoCount == 0) {
    int size = fullSize(*bestHealthy, *bestReady);
    if (deliveryTime(*bestHealthy, size, now) < deliveryTime(*bestReady, size, now)) return {};
  }
  return {bestReady, true};
}

path* ackPath(pathList paths) {
  path* best = nullptr;
  for (const auto& p : paths)
    if (p->writer.room() && (!best || p->times.lastRecv > best->times.lastRecv)) best = p.get();
  return best;
}

path* ackBackup(pathList paths, const path* ack, Time now) {
  if (!ack || paths.size() < 2) return nullptr;
  auto o = ack->loss.oldestUnacked();
  if (!o || now - *o < std::max(2 * ack->rtt.smoothed, kAckBackupFloor) || ack->times.lastAcked > *o)
    return nullptr;
  path* best = nullptr;
  for (const auto& p : paths)
    if (p.get() != ack && p->writer.room() && (!best || p->times.lastAcked > best->times.lastAcked)) best = p.get();
  return best;
}

bool probeOnly(pathList paths, const path& p) {
  return std::any_of(paths.begin(), paths.end(), [&](const auto& q) {
    return q.get() != &p && (q->loss.ptoCount == 0 || fresher(*q, p));
  });
}

std::optional<Duration> hedgeAge(pathList paths, const path& p) {
  std::optional<Duration> m;
  for (const auto& q : paths)
    if (q.get() != &p && q->loss.ptoCount == 0) m = m ? std::min(*m, q->rtt.smoothed) : q->rtt.smoothed;
  if (!m) return std::nullopt;
  return std::max(2 * std::max(p.rtt.min, *m) + kHedgeSlack, kHedgeFloor);
}

Time hedgeAt(pathList paths, const path& p) {
  auto a = hedgeAge(paths, p);
  if (!a) return Time{};
  for (const auto& sp : p.loss.sent)
    if (!sp.done && !sp.hedged) return sp.sent + *a;
  return Time{};
}

}  // namespace halvik::session
