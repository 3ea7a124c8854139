// One stream over loopback UDP and TCP against the in-process test server, beside a plain
// socket blaster moving the same bytes in packets of the same size. Report the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/socket.h"
#include "test_server.h"

namespace {

using namespace halvik;
using namespace std::chrono_literals;

constexpr size_t kTotal = 32 << 20;
constexpr size_t kPayload = 1326;       // a full UDP packet's payload
constexpr size_t kTCPPayload = 16424;   // a full TCP packet's payload

void sessionStream(benchmark::State& state, bool udp) {
  session::testing::testServer srv;
  session::testing::clientRig rig(srv,
                                  {{udp ? srv.udpDialer() : srv.tcpDialer(), udp ? "udp" : "tcp"}});
  session::Session* s = rig.s.get();
  if (!s) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  for (auto _ : state) {
    auto st = *s->OpenStream("sink");
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) st->Write(chunk);
    st->CloseWrite();
    std::array<uint8_t, 8> count{};
    size_t got = 0;
    while (got < count.size()) {
      auto r = st->Read(std::span(count).subspan(got));
      if (r.n == 0) break;
      got += r.n;
    }
    uint64_t total = 0;
    for (uint8_t b : count) total = total << 8 | b;
    if (total != kTotal) state.SkipWithError("sink count differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void rawUDP(benchmark::State& state) {
  auto rx = std::move(*base::ListenUDP("127.0.0.1:0"));
  (void)rx.SetReadBuffer(4 << 20);
  auto tx = std::move(*base::DialUDP(base::Context::Background(), rx.LocalAddr()));
  (void)tx.SetWriteBuffer(4 << 20);
  std::vector<uint8_t> pkt(kPayload + 24, 0x5a);
  int64_t delivered = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> bytes{0};
    std::thread reader([&] {
      std::vector<uint8_t> buf(2048);
      rx.SetReadDeadline(base::Time{});
      while (!done) {
        rx.SetReadDeadline(base::Now() + 50ms);
        auto n = rx.Recv(buf);
        if (n) bytes += static_cast<int64_t>(*n) - 24;
      }
    });
    for (size_t sent = 0; sent < kTotal; sent += kPayload) tx.Send(pkt);
    std::this_thread::sleep_for(20ms);
    done = true;
    reader.join();
    delivered += bytes;
  }
  state.SetBytesProcessed(delivered);  // what arrived: the sender may outrun the receiver
}

void rawTCP(benchmark::State& state) {
  auto l = std::move(*base::ListenTCP("127.0.0.1:0"));
  auto tx = std::move(*base::DialTCP(base::Context::Background(), l.Addr()));
  auto rx = std::move(*l.Accept());
  std::vector<uint8_t> pkt(kTCPPayload + 24 + 2, 0x5a);  // with the 2-byte length prefix
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<uint8_t> buf(64 << 10);
      size_t want = ((kTotal + kTCPPayload - 1) / kTCPPayload) * pkt.size(), got = 0;
      while (got < want) {
        auto n = rx.Read(buf);
        if (!n) return;
        got += *n;
      }
    });
    for (size_t sent = 0; sent < kTotal; sent += kTCPPayload) tx.Write(pkt);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

BENCHMARK_CAPTURE(sessionStream, udp, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(sessionStream, tcp, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(rawUDP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(rawTCP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();
