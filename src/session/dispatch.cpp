// The receive dispatch: every authenticated, parsed packet goes through onPacket.
#include <array>
#include <cassert>
#include <mutex>
#include <utility>

#include "session/send_path.h"
#include "session/session.h"

namespace halvik::session {

using base::Error;

namespace {
constexpr uint64_t kRefused = 3;
constexpr uint64_t kViolation = 2;
constexpr uint64_t kNotListed = 4;
}  // namespace

bool Session::recvWakes::hold(const std::shared_ptr<Stream>& s) {
  for (size_t i = 0; i < n_; ++i)
    if (streams_[i] == s) return true;
  if (n_ == streams_.size()) return false;
  streams_[n_++] = s;
  return true;
}

void Session::recvWakes::flush() {
  // The send round first: the acknowledgement it owes leaves before the woken readers take
  // the processor.
  if (std::exchange(sender_, false)) {
    if (inPlace_ && s_.senderStarted_.load())
      s_.sendInPlace();
    else
      s_.signal();
  }
  for (size_t i = 0; i < n_; ++i) {
    streams_[i]->wakeReaders();
    streams_[i].reset();
  }
  n_ = 0;
}

Error Session::onPacket(path& p, uint64_t pn, int64_t size, std::span<const wire::Frame> frames,
                        base::Time now) {
  recvWakes wakes(*this);
  return onPacket(p, pn, size, frames, now, wakes);
}

Error Session::onPacket(path& p, uint64_t pn, int64_t size, std::span<const wire::Frame> frames,
                        base::Time now, recvWakes& wakes) {
  std::vector<std::shared_ptr<Stream>> opened;
  Error closeErr;
  std::unique_lock lk(mu_);
  if (closedLocked()) return {};
  p.times.lastRecv = now;
  if (rx_.isDuplicate(pn)) return {};
  bool eliciting = false;
  for (const auto& f : frames)
    if (f.Type != wire::Type::Ack && f.Type != wire::Type::Padding) eliciting = true;
  rx_.onPacket(pn, eliciting, now);
  lastRecv_ = now;
  bool wakeSender = false;  // whether the send task has something to do sooner than planned
  stats_.PacketsRecv++;
  stats_.BytesRecv += static_cast<uint64_t>(size);

  for (const auto& f : frames) {
    if (closedLocked()) break;  // a reset below may have raced with the session closing
    if (f.Type != wire::Type::Stream && f.Type != wire::Type::Ping && f.Type != wire::Type::Padding)
      wakeSender = true;
    switch (f.Type) {
      case wire::Type::Open:
        if (auto s = onOpen(f)) opened.push_back(std::move(s));
        break;
      case wire::Type::Stream: {
        p.times.lastRecvData = now;
        auto s = peerStream(f.StreamID);
        if (!s) break;
        auto [done, err] = s->onData(f.Offset, f.Data, f.FIN, !wakes.hold(s));
        if (err) {
          logf("stream {}: {}", f.StreamID, err);
          lk.unlock();
          s->Reset(base::Is(err, errRecvBufferFull) ? kRefused : kViolation);
          lk.lock();
        } else if (done) {
          removeLocked(f.StreamID);
        }
        break;
      }
      case wire::Type::Window: {
        auto it = streams_->find(f.StreamID);
        if (it == streams_->end()) break;
        auto& s = it->second;
        if (s->onWindow(f.Offset) && !s->queued) {
          s->queued = true;
          active_.push_back(s);
        }
        break;
      }
      case wire::Type::Reset: {
        if (f.Code == kNotListed) notListed_.store(true);
        auto it = streams_->find(f.StreamID);
        if (it != streams_->end()) {
          it->second->onReset(f.Code);
          removeLocked(f.StreamID);
        } else if (!isClient_ && f.StreamID % 2 == 0) {
          seenPeer_.add(f.StreamID / 2, f.StreamID / 2);
        }
        break;
      }
      case wire::Type::Close:
        closeErr = base::Errorf("closed by peer: {}", f.Reason);
        break;
      case wire::Type::Ack:
        onAck(now, f);
        break;
      default:  // PING: nothing more
        break;
    }
  }
  // Data alone changes only when an acknowledgement or keep-alive falls due.
  if (rx_.pending()) wakeSender = wakeSender || dueBeforePlannedLocked(rx_.deadline());
  if (!closedLocked()) wakeSender = wakeSender || dueBeforePlannedLocked(keepAliveAt(p));
  lk.unlock();
  for (auto& s : opened)
    if (!accept_.TryPush(s)) s->Reset(kRefused);
  if (wakeSender) wakes.wakeSender();
  return closeErr;
}

std::shared_ptr<Stream> Session::peerStream(uint64_t id) {
  assert(holdsRank(lockRank::session));
  auto it = streams_->find(id);
  if (it != streams_->end()) return it->second;
  if (isClient_ || id % 2 == 1) return nullptr;
  uint64_t num = id / 2;
  if (seenPeer_.contains(num)) return nullptr;
  seenPeer_.add(num, num);
  int open = static_cast<int>(streams_->size());
  if (open < maxStreams_) return makeStreamLocked(id, "");
  logf("stream {} refused: {} streams open", id, open);
  wire::Frame r;
  r.Type = wire::Type::Reset;
  r.StreamID = id;
  r.Code = kRefused;
  control_.push_back(std::move(r));
  signal();
  return nullptr;
}

std::shared_ptr<Stream> Session::onOpen(const wire::Frame& f) {
  if (isClient_ || f.StreamID % 2 == 1) return nullptr;
  auto s = peerStream(f.StreamID);
  if (!s || s->accepted) return nullptr;
  s->setDest(f.Dest);
  s->accepted = true;
  return s;
}

}  // namespace halvik::session
