// Parse of a typical data packet (ACK, STREAM with 1,280 bytes, WINDOW) into a reused frame
// list, against copying the same payload once. STREAM data is referenced, not copied, and the
// "allocs/parse" counter shows that the reused list needs no heap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../crypto/alloc_counter.h"
#include "wire/frame.h"

using namespace halvik;

namespace {

std::vector<uint8_t> typicalPayload() {
  static const std::vector<uint8_t> data(1280, 0x61);
  wire::Frame ack;
  ack.Type = wire::Type::Ack;
  ack.Ranges = {{9000, 9040}, {8900, 8990}, {8000, 8800}};
  ack.AckDelay = 1200;
  wire::Frame stream;
  stream.Type = wire::Type::Stream;
  stream.StreamID = 12;
  stream.Offset = 3'000'000;
  stream.Data = data;
  wire::Frame window;
  window.Type = wire::Type::Window;
  window.StreamID = 12;
  window.Offset = 16 << 20;
  std::vector<uint8_t> payload;
  for (const auto* f : {&ack, &stream, &window}) wire::Append(payload, *f);
  return payload;
}

void BM_CopyPayload(benchmark::State& state) {
  const auto payload = typicalPayload();
  std::vector<uint8_t> copy(payload.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void BM_Parse(benchmark::State& state) {
  const auto payload = typicalPayload();
  std::vector<wire::Frame> frames;
  (void)wire::Parse(payload, frames);
  long before = bench::allocations.load();
  for (auto _ : state) {
    base::Error err = wire::Parse(payload, frames);
    if (err || frames.size() != 3) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["allocs/parse"] =
      double(bench::allocations.load() - before) / double(state.iterations());
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_CopyPayload)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Parse)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
