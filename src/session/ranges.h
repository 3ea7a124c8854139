// A set of unsigned 64-bit numbers held as disjoint inclusive ranges, highest first.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/frame.h"

namespace halvik::session {

class rangeSet {
 public:
  // limit <= 0 keeps every range; otherwise the lowest ranges go beyond limit.
  explicit rangeSet(int64_t limit = 0) : limit_(limit) {}

  // Inserts [lo, hi] (lo <= hi), merging every range it overlaps or touches.
  void add(uint64_t lo, uint64_t hi);
  bool contains(uint64_t n) const;
  // Whether one range covers all of [lo, hi].
  bool covers(uint64_t lo, uint64_t hi) const;
  // The lowest number of the lowest range; 0 when empty.
  uint64_t lowestKept() const { return r_.empty() ? 0 : r_.back().Lo; }
  // Forgets every number below n.
  void trimBelow(uint64_t n);

  bool empty() const { return r_.empty(); }
  bool full() const { return limit_ > 0 && static_cast<int64_t>(r_.size()) >= limit_; }
  const std::vector<wire::AckRange>& ranges() const { return r_; }

 private:
  std::vector<wire::AckRange> r_;  // highest first; neighbours neither overlap nor touch
  int64_t limit_;
};

}  // namespace halvik::session
