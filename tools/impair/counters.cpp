#include "impair/relay.h"

namespace halvik::impair {

void LiveCounters::count(const Fate& f, int64_t size) {
  received.fetch_add(1, std::memory_order_relaxed);
  receivedBytes.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
  switch (f.drop) {
    case Drop::Policer:
      policed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Drop::Loss:
      lost.fetch_add(1, std::memory_order_relaxed);
      return;
    case Drop::Queue:
      queueDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    case Drop::None:
      break;
  }
  if (f.copies > 1) duplicated.fetch_add(1, std::memory_order_relaxed);
}

Counters LiveCounters::snapshot() const {
  return Counters{received.load(), receivedBytes.load(), forwarded.load(), policed.load(),
                  lost.load(),     queueDropped.load(),  duplicated.load()};
}

}  // namespace halvik::impair
