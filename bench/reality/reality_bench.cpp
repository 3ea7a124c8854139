// REALITY connections against the plain TCP transport in the same run: 16,448-byte framed
// packets one way over loopback, drained by a reader thread on the other end; and the time of a
// whole REALITY dial (TCP connect, handshake, certificate check) against our acceptor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "transport/reality_server.h"
#include "transport/tls/key_share.h"
#include "transport/transport.h"

namespace halvik::transport {
namespace {

constexpr size_t kPacket = 16448;
const RealityShortID kShort = {0x42};

// A REALITY listener with its client dialer; its fallback is a port where nothing listens.
struct RealityPair {
  RealityPair() {
    auto k = tls::X25519Share::Generate();
    RealityServerConfig cfg;
    cfg.Listen = "127.0.0.1:0";
    std::copy((*k)->privateKey().begin(), (*k)->privateKey().end(), cfg.PrivateKey.begin());
    cfg.ShortIDs = {kShort};
    cfg.Target = "127.0.0.1:9";
    cfg.ServerName = "www.example.com";
    listener = std::move(*RealityListener::Listen(cfg));
    dialer.Addr = listener->Addr();
    dialer.ServerName = "www.example.com";
    dialer.PublicKey.assign((*k)->keyExchange().begin(), (*k)->keyExchange().end());
    dialer.ShortID = kShort;
  }
  std::unique_ptr<RealityListener> listener;
  Reality dialer;
};

// Writes one packet per iteration on client while a thread drains server.
void pump(benchmark::State& state, std::unique_ptr<Conn> client, std::unique_ptr<Conn> server) {
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    while (auto p = server->ReadPacket()) received.fetch_add(p->size(), std::memory_order_relaxed);
  });
  Bytes packet(kPacket, 0x17);
  for (auto _ : state)
    if (client->WritePacket(packet)) state.SkipWithError("write failed");
  (void)client->Close();
  reader.join();
  (void)server->Close();
  state.SetBytesProcessed(int64_t(received.load()));
  state.counters["packets_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_TCPThroughput(benchmark::State& state) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  std::unique_ptr<Conn> server;
  std::thread accept([&] {
    if (auto s = ln->Accept()) server = NewTCPConn(std::move(*s));
  });
  TCP dialer;
  dialer.Addr = ln->Addr();
  auto client = dialer.Dial(base::Context::Background());
  accept.join();
  if (!client || !server) return state.SkipWithError("no connection");
  pump(state, std::move(*client), std::move(server));
}
BENCHMARK(BM_TCPThroughput)->UseRealTime()->MinTime(2.0);

void BM_RealityThroughput(benchmark::State& state) {
  RealityPair pair;
  auto client = pair.dialer.Dial(base::Context::Background());
  auto server = pair.listener->Accept();
  if (!client || !server) return state.SkipWithError("no connection");
  pump(state, std::move(*client), std::move(*server));
}
BENCHMARK(BM_RealityThroughput)->UseRealTime()->MinTime(2.0);

void BM_RealityHandshake(benchmark::State& state) {
  RealityPair pair;
  std::thread drain([&] {
    while (auto c = pair.listener->Accept()) (void)(*c)->Close();
  });
  for (auto _ : state) {
    auto c = pair.dialer.Dial(base::Context::Background());
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    (void)(*c)->Close();
  }
  (void)pair.listener->Close();
  drain.join();
}
BENCHMARK(BM_RealityHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvik::transport

BENCHMARK_MAIN();
