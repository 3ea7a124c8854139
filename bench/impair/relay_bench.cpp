// The relay's cost: round trips of windows of datagrams to a loopback echo server, directly and
// through an unimpaired relay, and the link model's per-packet decision with everything on.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/socket.h"
#include "echo_peers.h"
#include "impair/link_model.h"
#include "impair/relay.h"
#include "impair/settings.h"

namespace {

using namespace halvik;

constexpr int kWindow = 32;
constexpr size_t kSize = 1200;

// Sends a window of datagrams and reads as many back (a lost one ends the wait at the deadline).
void echoWindows(benchmark::State& state, const std::string& addr) {
  auto s = base::DialUDP(base::Context::Background(), addr);
  if (!s) {
    state.SkipWithError("dial");
    return;
  }
  (void)s->SetReadBuffer(4 << 20);
  std::vector<uint8_t> out(kSize, 0x5a), in(2048);
  for (auto _ : state) {
    for (int i = 0; i < kWindow; i++) (void)s->Send(out);
    (void)s->SetReadDeadline(base::Now() + std::chrono::seconds(1));
    for (int i = 0; i < kWindow; i++) {
      if (!s->Recv(in)) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetBytesProcessed(state.iterations() * kWindow * static_cast<int64_t>(kSize));
}

void BM_UdpEchoDirect(benchmark::State& state) {
  impair::test::UdpEcho echo;
  echoWindows(state, echo.addr());
}
BENCHMARK(BM_UdpEchoDirect)->UseRealTime();

void BM_UdpEchoThroughRelay(benchmark::State& state) {
  impair::test::UdpEcho echo;
  auto relay = impair::StartUDP({.listen = "127.0.0.1:0", .target = echo.addr()});
  if (!relay) {
    state.SkipWithError("relay");
    return;
  }
  echoWindows(state, (*relay)->Addr());
}
BENCHMARK(BM_UdpEchoThroughRelay)->UseRealTime();

void BM_LinkModelAdmit(benchmark::State& state) {
  auto s = impair::ParseSettings(
      "delay=20ms,jitter=5ms,loss=1%,burst=0.01:0.3,reorder=5%,dup=1%,rate=1gbit,police=900mbit");
  impair::LinkModel m(*s);
  base::Time now = base::Now();
  for (auto _ : state) {
    now += std::chrono::microseconds(10);
    benchmark::DoNotOptimize(m.admit(kSize, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkModelAdmit);

}  // namespace

BENCHMARK_MAIN();
