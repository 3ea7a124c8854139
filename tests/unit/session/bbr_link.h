// A deterministic simulated path for the bbr controller: a paced sender, an optional token-bucket
// policer, a bottleneck of fixed rate with a drop-tail queue, an optional random loss, and a
// fixed propagation RTT. Every packet is acknowledged on its own; a lost packet is reported when
// the acknowledgement of the packet behind it would arrive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>

#include "session/bbr.h"
#include "session/rtt.h"
#include "session/sent_packet.h"

namespace halvik::session::bbrtest {

struct LinkConfig {
  double rate = 1.25e6;              // bottleneck, bytes per second
  base::Duration rtt = std::chrono::milliseconds(40);
  int64_t queueBytes = 50'000;       // bottleneck buffer
  double policeRate = 0;             // token-bucket policer in front of it; 0 for none
  int64_t policeBurst = 12'000;      // bucket depth
  double randomLoss = 0;             // share of packets dropped at random (seeded)
  int64_t packet = 1200;
};

// What happened since the last reset.
struct LinkStats {
  int64_t sent = 0, delivered = 0, lost = 0;  // bytes
  base::Duration maxQueueDelay{0};
  double queueDelaySum = 0;  // seconds, over the packets that entered the queue
  int64_t queued = 0;
  base::Time since{};
  double goodput(base::Time now) const {
    return static_cast<double>(delivered) / std::chrono::duration<double>(now - since).count();
  }
  double meanQueueDelay() const { return queued ? queueDelaySum / static_cast<double>(queued) : 0; }
  double lossShare() const { return sent ? static_cast<double>(lost) / static_cast<double>(sent) : 0; }
};

class LinkSim {
 public:
  explicit LinkSim(const LinkConfig& c) : cfg(c), cc(c.packet, rtt), rng_(7) {
    resetStats();
  }

  // appRate > 0 limits what the application offers (bytes per second); 0 offers without end.
  void run(base::Duration d, double appRate = 0) {
    base::Time end = now + d;
    if (appRate != appRate_) {
      appRate_ = appRate;
      appStart_ = now;
      appSent_ = 0;
    }
    while (true) {
      trySend();
      base::Time next = end;
      if (!events_.empty()) next = std::min(next, events_.begin()->first);
      if (inFlight_ + cfg.packet <= cc.window()) next = std::min(next, std::max(nextSend_, appReady()));
      if (next >= end && (events_.empty() || events_.begin()->first >= end)) {
        now = end;
        return;
      }
      now = std::max(now, next);
      while (!events_.empty() && events_.begin()->first <= now) {
        Event e = events_.begin()->second;
        events_.erase(events_.begin());
        resolve(e);
      }
    }
  }

  void resetStats() { stats = LinkStats{.since = now}; }

  LinkConfig cfg;
  rttStats rtt;
  bbr cc;
  base::Time now = base::Time{} + std::chrono::seconds(1);
  LinkStats stats;

 private:
  struct Event {
    sentPacket* p;
    bool lost;
  };

  static base::Duration seconds(double s) {
    return base::Duration(static_cast<int64_t>(s * 1e9));
  }

  base::Time appReady() const {
    if (appRate_ == 0) return now;
    return appStart_ + seconds(static_cast<double>(appSent_ + cfg.packet) / appRate_);
  }

  void trySend() {
    while (inFlight_ + cfg.packet <= cc.window() && nextSend_ <= now) {
      if (appReady() > now) {
        if (!appLimited_) cc.onAppLimited(inFlight_);
        appLimited_ = true;
        return;
      }
      appLimited_ = false;
      sentPacket& p = packets_.emplace_back();
      p.seq = seq_++;
      p.sent = now;
      p.size = cfg.packet;
      p.ackEliciting = true;
      cc.onSent(p, inFlight_, now);
      inFlight_ += p.size;
      appSent_ += p.size;
      stats.sent += p.size;
      nextSend_ = now + seconds(static_cast<double>(p.size) / cc.pacingRate());
      enter(p);
    }
  }

  // The packet meets the policer, the random loss and the bottleneck queue.
  void enter(sentPacket& p) {
    base::Time start = std::max(now, linkFree_);
    bool drop = false;
    if (cfg.policeRate > 0) {
      tokens_ = std::min<double>(static_cast<double>(cfg.policeBurst),
                                 tokens_ + cfg.policeRate *
                                               std::chrono::duration<double>(now - tokenTime_).count());
      tokenTime_ = now;
      if (tokens_ < static_cast<double>(p.size)) drop = true;
      else tokens_ -= static_cast<double>(p.size);
    }
    if (!drop && cfg.randomLoss > 0 && unit_(rng_) < cfg.randomLoss) drop = true;
    base::Duration wait = start - now;
    double queuedBytes = std::chrono::duration<double>(wait).count() * cfg.rate;
    if (!drop && queuedBytes + static_cast<double>(p.size) > static_cast<double>(cfg.queueBytes)) {
      drop = true;
    }
    if (drop) {
      events_.emplace(start + seconds(static_cast<double>(p.size) / cfg.rate) + cfg.rtt,
                      Event{&p, true});
      return;
    }
    stats.maxQueueDelay = std::max(stats.maxQueueDelay, wait);
    stats.queueDelaySum += std::chrono::duration<double>(wait).count();
    stats.queued++;
    linkFree_ = start + seconds(static_cast<double>(p.size) / cfg.rate);
    events_.emplace(linkFree_ + cfg.rtt, Event{&p, false});
  }

  void resolve(const Event& e) {
    sentPacket* p = e.p;
    p->done = true;
    inFlight_ -= p->size;
    const sentPacket* one[] = {p};
    if (e.lost) {
      stats.lost += p->size;
      cc.onLost(one, now);
    } else {
      stats.delivered += p->size;
      rtt.update(now - p->sent, base::Duration{0});
      cc.onAcked(one, inFlight_, rtt, now);
    }
    while (!packets_.empty() && packets_.front().done) packets_.pop_front();
  }

  std::deque<sentPacket> packets_;
  std::multimap<base::Time, Event> events_;
  int64_t inFlight_ = 0;
  uint64_t seq_ = 0;
  base::Time nextSend_{};
  base::Time linkFree_{};
  double tokens_ = 0;
  base::Time tokenTime_{};
  double appRate_ = 0;
  base::Time appStart_{};
  int64_t appSent_ = 0;
  bool appLimited_ = false;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0, 1};
};

}  // namespace halvik::session::bbrtest
