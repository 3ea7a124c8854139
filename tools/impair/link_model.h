// The fate of each packet of one direction: the policer, the loss models and the bottleneck
// queue may drop it; otherwise it leaves after the queue, the delay and the jitter, perhaps held
// back to be reordered, perhaps twice. Deterministic for a given seed and sequence of calls;
// not thread-safe (the relay serialises calls per direction).
#pragma once

#include <array>
#include <cstdint>
#include <random>

#include "base/time.h"
#include "impair/settings.h"

namespace halvik::impair {

enum class Drop : uint8_t { None, Policer, Loss, Queue };

struct Fate {
  Drop drop = Drop::None;
  int copies = 0;                     // 0 when dropped, 2 when duplicated
  std::array<base::Time, 2> at{};     // when each copy leaves the relay
};

class LinkModel {
 public:
  explicit LinkModel(const Settings& s);

  // A datagram of size bytes arrives at now.
  Fate admit(int64_t size, base::Time now);
  // A chunk of a byte stream arrives at now: no drops, copies or reordering, and it never
  // leaves before an earlier chunk of the same stream (last is that chunk's time, or zero).
  base::Time admitStream(int64_t size, base::Time now, base::Time last);

  const Settings& settings() const { return s_; }

 private:
  bool policed(int64_t size, base::Time now);
  bool lost();
  // When the bottleneck finishes sending the packet; false when its queue is full.
  bool serialise(int64_t size, base::Time now, bool mayDrop, base::Time* done);
  base::Duration jittered();
  double uniform() { return unit_(rng_); }

  Settings s_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  bool bad_ = false;        // Gilbert-Elliott state
  double tokens_ = 0;
  base::Time tokenTime_{};
  base::Time linkFree_{};   // when the bottleneck has sent everything queued
};

}  // namespace halvik::impair
