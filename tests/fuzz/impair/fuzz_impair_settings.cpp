// Any option text either fails or gives settings within their ranges, and the link model built
// from them sends nothing back in time.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "impair/link_model.h"
#include "impair/settings.h"

namespace {

// NaN fails both comparisons, so a share that is not a number is refused along with one outside 0
// to 1.
bool isShare(double p) { return p >= 0 && p <= 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = halvik::impair::ParseSettings(in);
  if (!s) {
    // rfind with position 0 matches only at the start, so this tests that the error text begins
    // with the prefix.
    if (s.error().text().rfind("impair: ", 0) != 0) std::abort();
    return 0;
  }
  if (s->delay < 0ns || s->jitter < 0ns || s->delay > 1h || s->jitter > 1h) std::abort();
  if (!isShare(s->loss) || !isShare(s->reorder) || !isShare(s->duplicate)) std::abort();
  if (!isShare(s->burst.toBad) || !isShare(s->burst.toGood) || !isShare(s->burst.lossBad) ||
      !isShare(s->burst.lossGood)) {
    std::abort();
  }
  if (s->rate < 0 || s->policeRate < 0 || s->queueBytes < 1 || s->policeBurst < 1) std::abort();

  halvik::impair::LinkModel m(*s);
  // The clock starts one second after the value last holds, so the first admitStream call gets a
  // previous time that is already past.
  halvik::base::Time now = halvik::base::Time{} + 1s;
  halvik::base::Time last{};
  for (int i = 0; i < 16; i++) {
    now += 1ms;
    // Sixteen sends of 65,536 bytes, 1 ms apart, offer 1 MiB within 16 ms.
    auto f = m.admit(65'536, now);
    for (int c = 0; c < f.copies; c++) {
      if (f.at[c] < now) std::abort();
    }
    last = m.admitStream(65'536, now, last);
    if (last < now) std::abort();
  }
  return 0;
}
