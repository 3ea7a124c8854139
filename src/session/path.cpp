#include "session/path.h"

#include "session/bbr.h"
#include "session/jitter.h"

namespace halvik::session {

std::optional<base::Time> lossState::oldestUnacked() const {
  for (const auto& p : sent)
    if (!p.done) return p.sent;
  return std::nullopt;
}

void lossState::compactSent() {
  while (!sent.empty() && sent.front().done) sent.pop_front();
}

std::shared_ptr<path> newPath(int id, std::shared_ptr<transport::Conn> conn, std::string label,
                              base::Time now) {
  auto p = std::make_shared<path>();
  p->id = id;
  p->label = std::move(label);
  p->reliable = conn->kind() == transport::Kind::Stream;
  p->maxPlain = conn->MaxPacketSize() - path::kOverhead;
  p->conn = std::move(conn);
  p->times.lastRecv = p->times.lastSend = p->times.joined = now;
  p->times.probeGap = jitter(path::kProbeInterval);
  p->cc = std::make_unique<bbr>(p->conn->MaxPacketSize(), p->rtt);
  return p;
}

}  // namespace halvik::session
