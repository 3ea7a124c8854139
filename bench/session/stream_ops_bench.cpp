// The stream's own cost per packet of data: a chunk taken for sending, received by the peer's
// stream, read out and acknowledged, beside two plain copies of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "session/stream.h"

namespace {

using namespace halvik::session;

constexpr int64_t kChunk = 1294;  // what a full UDP packet carries after the frame header

struct nullHost : streamHost {
  void markActive(const std::shared_ptr<Stream>&) override {}
  void queueWindow(uint64_t, uint64_t) override {}
  void resetStream(uint64_t, uint64_t) override {}
};

void streamChunkCycle(benchmark::State& state) {
  auto host = std::make_shared<nullHost>();
  auto budgetOf = std::make_shared<budget>(16 << 20);
  auto recv = std::make_shared<recvAccount>(64 << 20);
  auto tx = std::make_shared<Stream>(streamParams{0, "b", 8 << 20, UINT64_MAX, host, budgetOf, recv});
  auto rx = std::make_shared<Stream>(streamParams{0, "b", 8 << 20, UINT64_MAX, host, budgetOf, recv});
  std::vector<uint8_t> block(64 << 10, 0x33), scratch, out(64 << 10);
  const Stream::chunkSink keep = [&scratch](const streamChunk&, std::span<const uint8_t> b) {
    scratch.assign(b.begin(), b.end());
  };
  for (auto _ : state) {
    auto c = tx->nextChunk(kChunk, keep);
    if (!c) {  // refill the send buffer (counted in: a writer pays for it too)
      tx->Write(block);
      c = tx->nextChunk(kChunk, keep);
    }
    rx->onData(c->off, scratch, false);
    rx->Read(out);
    tx->onAcked(*c);
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

void plainCopies(benchmark::State& state) {
  std::vector<uint8_t> src(kChunk, 0x33), mid(kChunk), dst(kChunk);
  for (auto _ : state) {
    std::memcpy(mid.data(), src.data(), kChunk);
    std::memcpy(dst.data(), mid.data(), kChunk);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

}  // namespace

BENCHMARK(streamChunkCycle);
BENCHMARK(plainCopies);
BENCHMARK_MAIN();
