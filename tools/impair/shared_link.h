// One direction's link as the relay's threads share it: the model, its calls serialised, and
// the counters of what it did.
#pragma once

#include <mutex>

#include "impair/link_model.h"
#include "impair/relay.h"
#include "impair/settings.h"

namespace halvik::impair {

class SharedLink {
 public:
  explicit SharedLink(const Settings& s) : model_(s) {}

  Fate admit(int64_t size, base::Time now) {
    Fate f;
    {
      std::lock_guard lock(mu_);
      f = model_.admit(size, now);
    }
    counters.count(f, size);
    return f;
  }

  base::Time admitStream(int64_t size, base::Time now, base::Time last) {
    std::lock_guard lock(mu_);
    return model_.admitStream(size, now, last);
  }

  const Settings& settings() const { return model_.settings(); }

  LiveCounters counters;

 private:
  std::mutex mu_;
  LinkModel model_;
};

}  // namespace halvik::impair
