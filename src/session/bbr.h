// BBR congestion control (version 1: startup, drain and bandwidth probing with the eight-phase
// pacing-gain cycle) with a detector for traffic policers: when a path loses a steady share of
// its packets at a steady delivery rate, that rate is taken as the path's capacity for a number
// of rounds. Called with the session lock held only.
#pragma once

#include <cstdint>
#include <span>

#include "base/time.h"
#include "session/bbr_filter.h"
#include "session/congestion.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace halvik::session {

class bbr final : public congestionControl {
 public:
  enum : int { kStartup = 0, kDrain = 1, kProbeBW = 2 };

  static constexpr double kHighGain = 2.885;
  static constexpr double kDrainGain = 1 / kHighGain;
  static constexpr double kProbeCwndGain = 2.0;
  static constexpr int kCycleLength = 8;
  static constexpr int kCycleEntry = 2;
  static constexpr double kPacingCycle[kCycleLength] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  static constexpr int64_t kMaxMSS = 1500;

  // maxPacketSize is the connection's largest packet; rtt is the path's estimator, read by
  // pacingRate() and kept by reference (it must outlive the controller).
  bbr(int64_t maxPacketSize, const rttStats& rtt);

  base::Duration baseRTT() const override { return minRTT_; }
  double deliveryRate() const override;
  void onAcked(std::span<const sentPacket* const> packets, int64_t inFlight, const rttStats& rtt,
               base::Time now) override;
  void onAppLimited(int64_t inFlight) override;
  void onLost(std::span<const sentPacket* const> packets, base::Time now) override;
  void onSent(sentPacket& packet, int64_t inFlight, base::Time now) override;
  double pacingRate() const override;
  int64_t window() const override;

  // Read-only views for statistics and tests.
  int state() const { return state_; }
  double btlBw() const { return btlBw_; }
  double policedBw() const { return policedBw_; }
  bool policedInForce() const { return round_ < policedUntil_; }
  uint64_t round() const { return round_; }
  double pacingGain() const { return pacingGain_; }

 private:
  double bw() const;
  int64_t bdp() const;
  void updateMinRTT(const rttStats& rtt, base::Time now);
  void police(std::span<const sentPacket* const> packets, bool appLimited, bool roundStarted,
              base::Time now);
  // The policer's verdict on one complete measurement interval.
  void judgeInterval(double rate, int64_t total);
  void restartInterval(base::Time now);
  void notPoliced();
  void enterStartup();
  void enterDrain();
  void enterProbeBW(base::Time now);
  void takeSample(const sentPacket& p, int64_t inFlight, const rttStats& rtt, base::Time now);
  void advanceState(bool roundStarted, bool appLimited, int64_t inFlight, base::Time now);

  int64_t mss_;
  int state_ = kStartup;
  double pacingGain_ = kHighGain;
  double cwndGain_ = kHighGain;
  uint64_t delivered_ = 0;
  base::Time deliveredTime_{};
  base::Time firstSent_{};
  uint64_t appLimitedUntil_ = 0;
  bwFilter bwSamples_;
  uint64_t round_ = 0;
  uint64_t nextRound_ = 0;
  double btlBw_ = 0;
  base::Duration minRTT_{0};
  base::Time minRTTStamp_{};
  base::Duration recentMin_{0};
  base::Time recentMinStamp_{};
  double fullBw_ = 0;
  int fullBwCount_ = 0;
  int cycleIdx_ = 0;
  base::Time cycleStamp_{};
  base::Time ivStart_{};
  int ivRounds_ = 0;
  int64_t ivDelivered_ = 0;
  int64_t ivLost_ = 0;
  bool ivLimited_ = false;
  double policedBw_ = 0;
  uint64_t policedUntil_ = 0;
  uint64_t policedHold_ = 0;
  uint64_t heldFrom_ = 0;
  uint64_t policeOff_ = 0;
  bool lossExit_ = false;
  bool corrected_ = false;
  int64_t rndDelivered_ = 0;
  int64_t rndLost_ = 0;
  int lossRounds_ = 0;
  const rttStats& rtt_;
};

}  // namespace halvik::session
