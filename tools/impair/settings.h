// What the relay does to the packets of one direction, and the option text it is written in:
// comma-separated key=value items, for example
//
//   delay=20ms,jitter=5ms,loss=1%,burst=0.01:0.3,reorder=5%:10ms,dup=1%,rate=10mbit,
//   queue=64kb,police=2mbit:16kb,seed=7
//
//   delay=DUR            fixed one-way delay (ns, us, ms, s)
//   jitter=DUR           added delay uniform in [-jitter, +jitter], never below zero
//   loss=P               random loss (a percentage "1%" or a fraction "0.01")
//   burst=P:R[:K[:H]]    Gilbert-Elliott loss: P good->bad, R bad->good per packet, loss K in
//                        the bad state (default 100%) and H in the good state (default 0)
//   reorder=P[:DUR]      share of packets held back by DUR (default 10ms) so later ones pass
//   dup=P                share of packets sent twice
//   rate=RATE            bottleneck rate (bit, kbit, mbit, gbit per second; at least 1kbit)
//   queue=SIZE           bottleneck buffer (b, kb, mb; default 64kb); full means drop
//   police=RATE[:SIZE]   token-bucket policer: packets above RATE are dropped (bucket SIZE,
//                        default 16kb)
//   seed=N               seed of this direction's pseudo-random source (default 1)
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace halvik::impair {

struct GilbertElliott {
  double toBad = 0;    // per-packet chance of moving from the good to the bad state
  double toGood = 0;   // per-packet chance of moving from the bad to the good state
  double lossBad = 1;  // loss in the bad state
  double lossGood = 0; // loss in the good state
  bool enabled() const { return toBad > 0; }
};

struct Settings {
  base::Duration delay{0};
  base::Duration jitter{0};
  double loss = 0;
  GilbertElliott burst;
  double reorder = 0;
  base::Duration reorderGap{10'000'000};
  double duplicate = 0;
  double rate = 0;            // bytes per second; 0 is unlimited
  int64_t queueBytes = 65'536;
  double policeRate = 0;      // bytes per second; 0 is none
  int64_t policeBurst = 16'384;
  uint64_t seed = 1;

  // Whether anything drops, copies or reorders packets (none of which a byte stream can take).
  bool changesPackets() const {
    return loss > 0 || burst.enabled() || reorder > 0 || duplicate > 0 || policeRate > 0;
  }
};

// Parses option text as above; the empty text is no impairment. Errors name the item:
// "impair: delay=\"x\": bad duration".
base::Result<Settings> ParseSettings(std::string_view text);

}  // namespace halvik::impair
