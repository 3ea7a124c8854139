// The policer detector of the bbr controller: measurement intervals of four rounds, their loss
// share and delivery rate, and the holds, corrections and pauses that follow from them.
#include <algorithm>
#include <cmath>

#include "session/bbr.h"

namespace halvik::session {

using base::Time;

namespace {

constexpr int kIntervalRounds = 4;
constexpr int64_t kIntervalMinPackets = 40;
constexpr int64_t kLossRoundMinPackets = 20;
constexpr int kLossExitRounds = 2;
constexpr double kRateTolerance = 0.125;
constexpr uint64_t kFirstHold = 48;
constexpr uint64_t kMaxHold = 384;
constexpr uint64_t kCorrectAfter = 8;
constexpr uint64_t kPauseRounds = 192;
constexpr uint64_t kForgetRounds = 192;

// Loss shares: 5 x lost >= total is 20 %, 20 x lost >= total is 5 %.
bool heavyLoss(int64_t lost, int64_t total) { return 5 * lost >= total; }
bool lightLoss(int64_t lost, int64_t total) { return 20 * lost >= total; }

}  // namespace

void bbr::notPoliced() {
  policedBw_ = 0;
  policedHold_ = 0;
}

void bbr::restartInterval(Time now) {
  ivStart_ = now;
  ivRounds_ = 0;
  ivDelivered_ = 0;
  ivLost_ = 0;
  ivLimited_ = false;
}

void bbr::police(std::span<const sentPacket* const> packets, bool appLimited, bool roundStarted,
                 Time now) {
  if (base::IsZero(ivStart_)) ivStart_ = now;
  for (const sentPacket* p : packets) {
    ivDelivered_ += p->size;
    rndDelivered_ += p->size;
  }
  if (appLimited) ivLimited_ = true;
  if (!roundStarted) return;

  int64_t rndTotal = rndLost_ + rndDelivered_;
  if (!heavyLoss(rndLost_, rndTotal) || rndTotal < kLossRoundMinPackets * mss_) {
    lossRounds_ = 0;
  } else {
    lossRounds_++;
  }
  rndDelivered_ = rndLost_ = 0;
  double elapsed = static_cast<double>((now - ivStart_).count()) / 1e9;

  if (round_ >= policeOff_ && state_ == kStartup && lossRounds_ >= kLossExitRounds &&
      elapsed > 0) {
    enterDrain();
    policedBw_ = static_cast<double>(ivDelivered_) / elapsed;
    policedHold_ = kFirstHold;
    lossExit_ = true;
    policedUntil_ = round_ + kFirstHold;
    heldFrom_ = round_;
    restartInterval(now);
    return;
  }

  if (++ivRounds_ < kIntervalRounds) return;
  int64_t total = ivLost_ + ivDelivered_;
  if (round_ >= policeOff_ && !ivLimited_ && total >= kIntervalMinPackets * mss_ && elapsed > 0) {
    judgeInterval(static_cast<double>(ivDelivered_) / elapsed, total);
  }
  restartInterval(now);
}

void bbr::judgeInterval(double rate, int64_t total) {
  if (policedInForce()) {
    if (round_ - heldFrom_ < kCorrectAfter) return;
    if (!lightLoss(ivLost_, total)) {
      corrected_ = false;
    } else if (corrected_) {
      // Re-measured once and still losing: the estimate was wrong.
      notPoliced();
      policedUntil_ = round_;
      corrected_ = false;
      policeOff_ = round_ + kPauseRounds;
      if (lossExit_) {
        lossExit_ = false;
        enterStartup();
      }
    } else {
      policedBw_ = rate;
      corrected_ = true;
      heldFrom_ = round_;
    }
    return;
  }

  if (heavyLoss(ivLost_, total) || (policedHold_ > 0 && lightLoss(ivLost_, total))) {
    if (policedBw_ > 0 && std::abs(rate - policedBw_) <= kRateTolerance * policedBw_) {
      if (policedHold_ == 0) policedBw_ = (rate + policedBw_) / 2;
      policedHold_ = std::min(std::max(2 * policedHold_, kFirstHold), kMaxHold);
      policedUntil_ = round_ + policedHold_;
      heldFrom_ = round_;
    } else {
      policedBw_ = rate;
      policedHold_ = 0;
    }
  } else if (round_ >= policedUntil_ + kForgetRounds) {
    notPoliced();
  }
}

}  // namespace halvik::session
