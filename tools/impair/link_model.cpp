#include "impair/link_model.h"

#include <algorithm>
#include <chrono>

namespace halvik::impair {

using base::Duration;
using base::Time;

namespace {

Duration fromSeconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }
double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

LinkModel::LinkModel(const Settings& s)
    : s_(s), rng_(s.seed), tokens_(static_cast<double>(s.policeBurst)) {}

bool LinkModel::policed(int64_t size, Time now) {
  if (s_.policeRate <= 0) return false;
  if (!base::IsZero(tokenTime_)) {
    tokens_ += s_.policeRate * toSeconds(now - tokenTime_);
    tokens_ = std::min(tokens_, static_cast<double>(s_.policeBurst));
  }
  tokenTime_ = now;
  if (tokens_ < static_cast<double>(size)) return true;
  tokens_ -= static_cast<double>(size);
  return false;
}

bool LinkModel::lost() {
  if (s_.burst.enabled()) {
    // Move between the states first, then lose with the state's own share.
    if (bad_ ? uniform() < s_.burst.toGood : uniform() < s_.burst.toBad) bad_ = !bad_;
    double p = bad_ ? s_.burst.lossBad : s_.burst.lossGood;
    if (p > 0 && uniform() < p) return true;
  }
  return s_.loss > 0 && uniform() < s_.loss;
}

bool LinkModel::serialise(int64_t size, Time now, bool mayDrop, Time* done) {
  if (s_.rate <= 0) {
    *done = now;
    return true;
  }
  Time start = std::max(now, linkFree_);
  double queued = toSeconds(start - now) * s_.rate;
  if (mayDrop && queued + static_cast<double>(size) > static_cast<double>(s_.queueBytes)) {
    return false;
  }
  linkFree_ = start + fromSeconds(static_cast<double>(size) / s_.rate);
  *done = linkFree_;
  return true;
}

Duration LinkModel::jittered() {
  if (s_.jitter.count() == 0) return s_.delay;
  double offset = (2 * uniform() - 1) * static_cast<double>(s_.jitter.count());
  return std::max(Duration{0}, s_.delay + Duration(static_cast<int64_t>(offset)));
}

Fate LinkModel::admit(int64_t size, Time now) {
  Fate f;
  if (policed(size, now)) {
    f.drop = Drop::Policer;
    return f;
  }
  if (lost()) {
    f.drop = Drop::Loss;
    return f;
  }
  Time sent;
  if (!serialise(size, now, true, &sent)) {
    f.drop = Drop::Queue;
    return f;
  }
  Time at = sent + jittered();
  if (s_.reorder > 0 && uniform() < s_.reorder) at += s_.reorderGap;
  f.copies = 1;
  f.at[0] = at;
  if (s_.duplicate > 0 && uniform() < s_.duplicate) {
    f.copies = 2;
    f.at[1] = at;
  }
  return f;
}

Time LinkModel::admitStream(int64_t size, Time now, Time last) {
  Time sent;
  serialise(size, now, false, &sent);
  return std::max(sent + jittered(), last);
}

}  // namespace halvik::impair
