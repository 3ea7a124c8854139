#include "session/recv_tracker.h"

#include <algorithm>
#include <chrono>

namespace halvik::session {

bool recvTracker::isDuplicate(uint64_t pn) const {
  return got_.contains(pn) || (got_.full() && pn < got_.lowestKept());
}

void recvTracker::onPacket(uint64_t pn, bool ackEliciting, base::Time now) {
  bool hadAny = !got_.empty();
  uint64_t hi = hadAny ? got_.ranges().front().Hi : 0;
  if (hadAny && pn < hi && late_.size() < kLateKept) late_.push_back(pn);
  got_.add(pn, pn);
  if (!hadAny || pn > hi) largestTime_ = now;
  if (!ackEliciting) return;
  ++unackedCount_;
  if (!pending_) {
    pending_ = true;
    deadline_ = now + kAckDelay;
  }
  if ((hadAny && pn != hi + 1) || unackedCount_ >= 2) deadline_ = now;
}

std::vector<wire::AckRange> recvTracker::ackRanges() const {
  const auto& all = got_.ranges();
  std::vector<bool> chosen(all.size(), false);
  size_t count = 0;
  for (uint64_t pn : late_) {
    if (count >= wire::maxAckRanges - 1) break;
    auto it = std::lower_bound(all.begin(), all.end(), pn,
                               [](const wire::AckRange& r, uint64_t v) { return r.Lo > v; });
    if (it == all.end() || it->Hi < pn) continue;  // fell off the low end meanwhile
    size_t i = static_cast<size_t>(it - all.begin());
    if (!chosen[i]) {
      chosen[i] = true;
      ++count;
    }
  }
  for (size_t i = 0; i < all.size() && count < wire::maxAckRanges; ++i) {
    if (!chosen[i]) {
      chosen[i] = true;
      ++count;
    }
  }
  std::vector<wire::AckRange> out;
  out.reserve(count);
  for (size_t i = 0; i < all.size(); ++i)
    if (chosen[i]) out.push_back(all[i]);
  return out;
}

wire::Frame recvTracker::ackFrame(base::Time now) {
  wire::Frame f;
  f.Type = wire::Type::Ack;
  f.Ranges = ackRanges();
  auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - largestTime_).count();
  f.AckDelay = delay > 0 ? static_cast<uint64_t>(delay) : 0;
  pending_ = false;
  unackedCount_ = 0;
  late_.clear();
  return f;
}

}  // namespace halvik::session
