#include "server/answered_firsts.h"

#include <algorithm>

namespace halvik::server {

void answeredFirsts::expire(base::Time now) {
  while (!order_.empty() && (now - order_.front().first >= window_ || order_.size() > max_)) {
    keys_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool answeredFirsts::seen(std::span<const uint8_t> msg, base::Time now) {
  if (msg.size() < kKeyLen) return true;
  expire(now);
  key k;
  std::copy_n(msg.begin(), kKeyLen, k.begin());
  return keys_.contains(k);
}

void answeredFirsts::add(std::span<const uint8_t> msg, base::Time now) {
  if (msg.size() < kKeyLen) return;
  key k;
  std::copy_n(msg.begin(), kKeyLen, k.begin());
  if (!keys_.insert(k).second) return;
  order_.emplace_back(now, k);
  expire(now);
}

}  // namespace halvik::server
