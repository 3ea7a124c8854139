// The first messages of new sessions answered lately, told apart by their ephemeral key. A
// client repeats its first message only on the flow it sent it on, where the flow's screen
// answers it again, and every new handshake has a fresh ephemeral key: a first message whose
// key was answered within the window is a copy that someone else replays.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <utility>

#include "base/time.h"

namespace halvik::server {

class answeredFirsts {
 public:
  static constexpr size_t kKeyLen = 32;  // the ephemeral key leads the first message

  // window: how long a key is remembered; max: keys remembered at most (the oldest go first).
  answeredFirsts(base::Duration window, size_t max) : window_(window), max_(max) {}
  // Whether msg's key was answered within the window before now. Messages too short to hold
  // a key are never answered and count as seen.
  bool seen(std::span<const uint8_t> msg, base::Time now);
  // msg has been answered now.
  void add(std::span<const uint8_t> msg, base::Time now);
  size_t size() const { return keys_.size(); }

 private:
  using key = std::array<uint8_t, kKeyLen>;
  void expire(base::Time now);

  const base::Duration window_;
  const size_t max_;
  std::set<key> keys_;
  std::deque<std::pair<base::Time, key>> order_;  // oldest first
};

}  // namespace halvik::server
