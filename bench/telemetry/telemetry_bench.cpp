// The collector's costs: a statistics-sized event scrubbed, sealed and appended (one thread
// and four), and the scrubbing of a 6,000-byte crash text.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>

#include "telemetry/collector.h"
#include "telemetry/scrub.h"

namespace {

using namespace halvik;

// A crash report of the kind the service sends: frames with code locations, library names,
// addresses and host names mixed in.
std::string crashText() {
  std::string s;
  for (int i = 0; s.size() < 6000; ++i)
    s += "#" + std::to_string(i) + " 0x00007f3a2b4c" + std::to_string(1000 + i) +
         " in halvik::session::Session::onPacket(packet&) at session.cpp:" + std::to_string(100 + i) +
         " from /lib/x86_64-linux-gnu/libc.so.6 dialing edge" + std::to_string(i) +
         ".example.com:443 via 10.0." + std::to_string(i % 250) + ".7 and fe80::1:" + std::to_string(i) + "\n";
  s.resize(6000);
  return s;
}

void BM_ScrubCrashText(benchmark::State& state) {
  const std::string text = crashText();
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::Scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubCrashText);

std::shared_ptr<telemetry::Collector> sharedCollector() {
  static std::shared_ptr<telemetry::Collector> col = [] {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> pub{}, priv{};
    crypto_box_keypair(pub.data(), priv.data());
    const auto dir = std::filesystem::temp_directory_path() / ("halvik_bench_telemetry_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto c = telemetry::Open(dir.string(), pub);
    if (!c) std::abort();
    (*c)->SetEnabled(true);
    (*c)->SetInfo({{"app", "3.1.4"}, {"os", "windows 10.0.19045"}, {"model", "thinkpad x1"}});
    return *c;
  }();
  return col;
}

// The sealed box alone over a record of a statistics event's size: the floor under Event.
void BM_SealOnly(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 32> pub{}, priv{};
  crypto_box_keypair(pub.data(), priv.data());
  const std::vector<uint8_t> record(300, 'r');
  std::vector<uint8_t> sealed(record.size() + crypto_box_SEALBYTES);
  for (auto _ : state) benchmark::DoNotOptimize(crypto_box_seal(sealed.data(), record.data(), record.size(), pub.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SealOnly)->Threads(1)->Threads(4)->UseRealTime();

// One statistics event, as the engine records it about once a minute.
void BM_EventStats(benchmark::State& state) {
  auto col = sharedCollector();
  const telemetry::Fields f{{"tasks", 42}, {"heap_mb", 18}, {"open_fail", 0}, {"sent", 123456},
                            {"lost", 12}, {"resumes", 0}, {"kb_up", 2048}, {"kb_down", 65536},
                            {"streams", 17}, {"path_rtt", {{"udp 10.0.0.1:4433", 31}, {"tcp", 44}}},
                            {"err", "dial tcp edge.example.com:443: i/o timeout"}};
  for (auto _ : state) col->Event("stats", f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) col->SetEnabled(false), col->SetEnabled(true);  // keep the folder small
}
BENCHMARK(BM_EventStats)->Threads(1)->Threads(4)->UseRealTime();

// A crash event: the 6,000-byte text scrubbed inside Event.
void BM_EventCrash(benchmark::State& state) {
  auto col = sharedCollector();
  const telemetry::Fields f{{"stack", crashText()}, {"state", "helper"}};
  for (auto _ : state) col->Event("crash", f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (state.thread_index() == 0) col->SetEnabled(false), col->SetEnabled(true);
}
BENCHMARK(BM_EventCrash)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
