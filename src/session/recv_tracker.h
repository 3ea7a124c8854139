// The receive side of acknowledgement: which packet numbers arrived and when an ACK is owed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "session/ranges.h"
#include "wire/frame.h"

namespace halvik::session {

class recvTracker {
 public:
  static constexpr int64_t kRangesKept = 256;
  static constexpr size_t kLateKept = 64;
  static constexpr base::Duration kAckDelay{25'000'000};

  // Already seen, or below everything a full range set still remembers.
  bool isDuplicate(uint64_t pn) const;
  // A new (not duplicate) packet arrived.
  void onPacket(uint64_t pn, bool ackEliciting, base::Time now);
  // At most 32 ranges, highest first, preferring those that hold late arrivals.
  std::vector<wire::AckRange> ackRanges() const;
  // The ACK frame to send now; nothing is owed afterwards.
  wire::Frame ackFrame(base::Time now);
  // The ACK just built is owed again, with its deadline, so that the next packet repeats it.
  void repeat() { pending_ = true; }

  bool pending() const { return pending_; }
  base::Time deadline() const { return deadline_; }
  const rangeSet& got() const { return got_; }

 private:
  rangeSet got_{kRangesKept};
  base::Time largestTime_{};
  bool pending_ = false;
  base::Time deadline_{};
  int64_t unackedCount_ = 0;
  std::vector<uint64_t> late_;
};

}  // namespace halvik::session
