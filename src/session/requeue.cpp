// Handing the contents of a packet that will never be acknowledged back for sending.
#include <cassert>

#include "session/session.h"

namespace halvik::session {

void Session::requeueFrames(sentPacket& pkt) {
  assert(holdsRank(lockRank::session));
  for (const auto& c : pkt.chunks) {
    auto it = streams_->find(c.id);
    if (it == streams_->end()) continue;
    it->second->onLost(c);
    if (!it->second->queued) {
      it->second->queued = true;
      active_.push_back(it->second);
    }
  }
  for (auto& f : pkt.control) {
    switch (f.Type) {
      case wire::Type::Open:
        if (streams_->count(f.StreamID)) control_.push_back(std::move(f));
        break;
      case wire::Type::Window: {
        if (!streams_->count(f.StreamID)) break;
        auto it = windowUpd_.find(f.StreamID);
        if (it == windowUpd_.end() || it->second < f.Offset) windowUpd_[f.StreamID] = f.Offset;
        break;
      }
      default:
        control_.push_back(std::move(f));
        break;
    }
  }
  pkt.control.clear();
}

}  // namespace halvik::session
