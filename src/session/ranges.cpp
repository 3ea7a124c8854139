#include "session/ranges.h"

#include <algorithm>
#include <limits>

namespace halvik::session {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

void rangeSet::add(uint64_t lo, uint64_t hi) {
  // First range (from the top) that reaches hi + 1 or lower: every range before it lies above
  // and does not touch.
  size_t i = 0;
  while (i < r_.size() && hi != kMax && r_[i].Lo > hi + 1) ++i;
  size_t j = i;
  // Merge every range that overlaps or touches [lo, hi].
  while (j < r_.size() && (r_[j].Hi == kMax || r_[j].Hi + 1 >= lo)) {
    lo = std::min(lo, r_[j].Lo);
    hi = std::max(hi, r_[j].Hi);
    ++j;
  }
  if (i == j) {
    r_.insert(r_.begin() + static_cast<ptrdiff_t>(i), wire::AckRange{lo, hi});
  } else {
    r_[i] = wire::AckRange{lo, hi};
    r_.erase(r_.begin() + static_cast<ptrdiff_t>(i) + 1, r_.begin() + static_cast<ptrdiff_t>(j));
  }
  if (limit_ > 0 && static_cast<int64_t>(r_.size()) > limit_) r_.resize(static_cast<size_t>(limit_));
}

bool rangeSet::contains(uint64_t n) const { return covers(n, n); }

bool rangeSet::covers(uint64_t lo, uint64_t hi) const {
  // Ranges are sorted descending: find the first whose Lo <= lo.
  auto it = std::lower_bound(r_.begin(), r_.end(), lo,
                             [](const wire::AckRange& r, uint64_t v) { return r.Lo > v; });
  return it != r_.end() && it->Lo <= lo && hi <= it->Hi;
}

void rangeSet::trimBelow(uint64_t n) {
  while (!r_.empty() && r_.back().Hi < n) r_.pop_back();
  if (!r_.empty() && r_.back().Lo < n) r_.back().Lo = n;
}

}  // namespace halvik::session
