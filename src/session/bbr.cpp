#include "session/bbr.h"

#include <algorithm>

namespace halvik::session {

using base::Duration;
using base::Time;

namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr double kStartupGrowth = 1.25;
constexpr int kPlateauRounds = 3;
constexpr int64_t kMinWindowPackets = 4;
constexpr int64_t kInitialWindowPackets = 32;
constexpr int64_t kWindowAddendPackets = 3;
constexpr Duration kMinPacingRTT{1'000'000};
constexpr Duration kRecentMinLife{5'000'000'000};
constexpr Duration kMinRTTLife{10'000'000'000};

double seconds(Duration d) { return static_cast<double>(d.count()) / kNanosPerSecond; }

}  // namespace

bbr::bbr(int64_t maxPacketSize, const rttStats& rtt)
    : mss_(std::min(maxPacketSize, kMaxMSS)), rtt_(rtt) {}

double bbr::bw() const {
  if (policedInForce() && policedBw_ < btlBw_) return policedBw_;
  return btlBw_;
}

int64_t bbr::bdp() const {
  if (btlBw_ == 0 || minRTT_.count() == 0) return kInitialWindowPackets * mss_;
  // Nanoseconds first keeps exact products exact (1e6 B/s over 50 ms is 50,000 bytes).
  return static_cast<int64_t>(bw() * static_cast<double>(minRTT_.count()) / kNanosPerSecond);
}

double bbr::deliveryRate() const { return state_ == kStartup ? 0 : bw(); }

int64_t bbr::window() const {
  if (btlBw_ == 0) return kInitialWindowPackets * mss_;
  int64_t w = static_cast<int64_t>(static_cast<double>(bdp()) * cwndGain_) +
              kWindowAddendPackets * mss_;
  w = std::max(w, kMinWindowPackets * mss_);
  if (state_ == kStartup) w = std::max(w, kInitialWindowPackets * mss_);
  return w;
}

double bbr::pacingRate() const {
  double s = seconds(std::max(rtt_.smoothed, kMinPacingRTT));
  double startupFloor = static_cast<double>(kInitialWindowPackets * mss_) * kHighGain / s;
  if (btlBw_ == 0) return startupFloor;
  double floor = state_ == kStartup ? startupFloor : static_cast<double>(kMinWindowPackets * mss_) / s;
  double rate = policedInForce() ? std::min(btlBw_, policedBw_) : btlBw_ * pacingGain_;
  return std::max(rate, floor);
}

void bbr::onSent(sentPacket& packet, int64_t inFlight, Time now) {
  if (inFlight == 0) firstSent_ = deliveredTime_ = now;
  packet.delivered = delivered_;
  packet.deliveredTime = deliveredTime_;
  packet.firstSent = firstSent_;
  packet.appLimited = appLimitedUntil_ != 0;
}

void bbr::onAppLimited(int64_t inFlight) {
  uint64_t until = delivered_ + static_cast<uint64_t>(std::max<int64_t>(inFlight, 0));
  appLimitedUntil_ = until == 0 ? 1 : until;
}

void bbr::onLost(std::span<const sentPacket* const> packets, Time) {
  for (const sentPacket* p : packets) {
    ivLost_ += p->size;
    rndLost_ += p->size;
  }
}

void bbr::onAcked(std::span<const sentPacket* const> packets, int64_t inFlight,
                  const rttStats& rtt, Time now) {
  const sentPacket* p = nullptr;
  for (const sentPacket* q : packets) {
    delivered_ += static_cast<uint64_t>(q->size);
    if (p == nullptr || q->sent > p->sent) p = q;
  }
  if (p == nullptr) return;

  deliveredTime_ = now;
  firstSent_ = p->sent;
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;

  bool roundStarted = p->delivered >= nextRound_;
  if (roundStarted) {
    nextRound_ = delivered_;
    round_++;
  }

  updateMinRTT(rtt, now);
  police(packets, p->appLimited, roundStarted, now);
  takeSample(*p, inFlight, rtt, now);
  advanceState(roundStarted, p->appLimited, inFlight, now);
}

void bbr::takeSample(const sentPacket& p, int64_t inFlight, const rttStats& rtt, Time now) {
  Duration interval = std::max(now - p.deliveredTime, p.sent - p.firstSent);
  if (interval.count() <= 0) return;
  double sample = static_cast<double>(delivered_ - p.delivered) * kNanosPerSecond /
                  static_cast<double>(interval.count());
  bool visiblyFull = minRTT_.count() > 0 && rtt.latest > minRTT_ + minRTT_ / 2 &&
                     bdp() <= 2 * inFlight;
  if (p.appLimited && sample < btlBw_ && !visiblyFull) return;
  btlBw_ = bwSamples_.add(round_, sample);
}

void bbr::advanceState(bool roundStarted, bool appLimited, int64_t inFlight, Time now) {
  switch (state_) {
    case kStartup:
      if (!roundStarted || appLimited) return;
      if (btlBw_ >= kStartupGrowth * fullBw_) {
        fullBw_ = btlBw_;
        fullBwCount_ = 0;
      } else if (++fullBwCount_ >= kPlateauRounds) {
        enterDrain();
      }
      return;
    case kDrain:
      if (inFlight <= bdp()) enterProbeBW(now);
      return;
    case kProbeBW:
      if (minRTT_.count() > 0 && now - cycleStamp_ > minRTT_) {
        cycleIdx_ = (cycleIdx_ + 1) % kCycleLength;
        cycleStamp_ = now;
        pacingGain_ = kPacingCycle[cycleIdx_];
      }
      return;
  }
}

void bbr::enterStartup() {
  state_ = kStartup;
  pacingGain_ = cwndGain_ = kHighGain;
  fullBw_ = 0;
  fullBwCount_ = 0;
}

void bbr::enterDrain() {
  state_ = kDrain;
  pacingGain_ = kDrainGain;
  cwndGain_ = kHighGain;
}

void bbr::enterProbeBW(Time now) {
  state_ = kProbeBW;
  cwndGain_ = kProbeCwndGain;
  cycleIdx_ = kCycleEntry;
  cycleStamp_ = now;
  pacingGain_ = kPacingCycle[cycleIdx_];
}

void bbr::updateMinRTT(const rttStats& rtt, Time now) {
  if (!rtt.hasSample) return;
  Duration s = rtt.latest;
  if (recentMin_.count() == 0 || s <= recentMin_ || now - recentMinStamp_ > kRecentMinLife) {
    recentMin_ = s;
    recentMinStamp_ = now;
  }
  if (minRTT_.count() == 0 || s <= minRTT_) {
    minRTT_ = s;
    minRTTStamp_ = now;
  } else if (now - minRTTStamp_ > kMinRTTLife) {
    minRTT_ = recentMin_;
    minRTTStamp_ = recentMinStamp_;
  }
}

}  // namespace halvik::session
