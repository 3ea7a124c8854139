// The header-protection mask: one ChaCha20 block per packet, in each form built for this
// processor. Each iteration feeds the previous block into the next nonce, so that the
// figures are the latency of one mask, as a packet waits for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/chacha20_block.h"
#include "crypto/packet.h"

using namespace halvik;

namespace {

void BM_Block(benchmark::State& state, crypto::chacha20BlockFn block) {
  crypto::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 3);
  std::array<uint8_t, 12> nonce{};
  uint32_t counter = 1;
  for (auto _ : state) {
    const auto out = block(key, counter, nonce);
    std::memcpy(nonce.data(), out.data(), nonce.size());
    counter = out[12];
  }
  benchmark::DoNotOptimize(nonce);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_HeaderMask(benchmark::State& state) {
  crypto::Key hp;
  for (size_t i = 0; i < hp.size(); ++i) hp[i] = uint8_t(i * 5 + 1);
  std::array<uint8_t, 16> sample{};
  for (auto _ : state) {
    const auto mask = crypto::headerMask(hp, sample);
    std::memcpy(sample.data(), mask.data(), mask.size());
  }
  benchmark::DoNotOptimize(sample);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  for (const auto& form : crypto::chacha20BlockForms())
    benchmark::RegisterBenchmark((std::string("BM_Block/") + form.name).c_str(), BM_Block, form.fn)
        ->ComputeStatistics("min", fastest);
  benchmark::RegisterBenchmark("BM_Block/chosen", BM_Block, &crypto::chacha20Block)
      ->ComputeStatistics("min", fastest);
  benchmark::RegisterBenchmark("BM_HeaderMask", BM_HeaderMask)->ComputeStatistics("min", fastest);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
