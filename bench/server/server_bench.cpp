// halvik-server in this process on loopback: session set-up time (ClientMulti until the first
// stream has been answered) per transport, beside a plain TCP connect and one echoed byte; and
// sessions per second the server accepts from several clients at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/rand.h"
#include "base/socket.h"
#include "crypto/handshake.h"
#include "server/server.h"
#include "session/race.h"

namespace {

using namespace halvik;
using namespace std::chrono_literals;

crypto::KeyPair randomKeys() {
  std::array<uint8_t, 32> priv{};
  base::SecureRandom(priv);
  return *crypto::KeyPairFromPrivate(priv);
}

struct benchServer {
  benchServer() {
    base::SetLogSink([](std::string_view) {});
    server::ServerConfig cfg;
    cfg.udp = {"127.0.0.1:0"};
    cfg.tcp = {"127.0.0.1:0"};
    server::RealitySettings r;
    r.listen = {"127.0.0.1:0"};
    r.key = randomKeys();
    r.site = "www.example.com";
    r.fallback = "127.0.0.1:9";
    r.shortIDs = {{0x12, 0x34}};
    cfg.reality = r;
    cfg.key = randomKeys();
    cfg.open = true;
    cfg.version = "1.0";
    realityPub = r.key.Public;
    srv = std::move(*server::Server::Start(cfg));
  }
  std::vector<session::Dial> dials(int transport) const {
    switch (transport) {
      case 0: {
        auto d = std::make_shared<transport::UDP>();
        d->Addr = srv->UDPAddrs()[0];
        return {{d, "udp"}};
      }
      case 1: {
        auto d = std::make_shared<transport::TCP>();
        d->Addr = srv->TCPAddrs()[0];
        return {{d, "tcp"}};
      }
      default: {
        auto d = std::make_shared<transport::Reality>();
        d->Addr = srv->RealityAddrs()[0];
        d->ServerName = "www.example.com";
        d->PublicKey = transport::Bytes(realityPub.begin(), realityPub.end());
        d->ShortID = {0x12, 0x34};
        return {{d, "reality"}};
      }
    }
  }
  crypto::Key realityPub{};
  std::unique_ptr<server::Server> srv;
};

benchServer& shared() {
  static benchServer s;
  return s;
}

// Where one session's time goes: the race, the first stream's answer, the close.
struct phases {
  base::Duration race{0}, answer{0}, close{0};
};

// One session: the race, one named request answered, close.
bool oneSession(const std::vector<session::Dial>& dials, const crypto::KeyPair& client,
                phases* spent = nullptr) {
  const base::Time t0 = base::Now();
  auto s = session::ClientMulti(base::Context::Background(), dials, shared().srv->config().key.Public,
                                client, session::Config{});
  if (!s) return false;
  const base::Time t1 = base::Now();
  bool ok = false;
  if (auto st = (*s)->OpenStream("halvik:version")) {
    (*st)->CloseWrite();
    uint8_t buf[64];
    ok = (*st)->Read(buf).n > 0;
    (*st)->Close();
  }
  const base::Time t2 = base::Now();
  (*s)->Close();
  if (spent) {
    spent->race += t1 - t0;
    spent->answer += t2 - t1;
    spent->close += base::Now() - t2;
  }
  return ok;
}

void BM_SessionSetup(benchmark::State& state) {
  auto dials = shared().dials(static_cast<int>(state.range(0)));
  auto client = randomKeys();
  phases spent;
  for (auto _ : state)
    if (!oneSession(dials, client, &spent)) state.SkipWithError("session failed");
  auto perRun = [&](base::Duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["race_us"] = perRun(spent.race);
  state.counters["answer_us"] = perRun(spent.answer);
  state.counters["close_us"] = perRun(spent.close);
  state.SetLabel(dials[0].Label);
}
BENCHMARK(BM_SessionSetup)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The handshake's cryptography alone, both sides on this thread: what each set-up costs in CPU
// before any network or session work.
void BM_HandshakeCrypto(benchmark::State& state) {
  const auto server = randomKeys(), client = randomKeys();
  const std::vector<uint8_t> hello(64, 0);
  for (auto _ : state) {
    auto start = crypto::NewClientHandshake(client.Private, client.Public, server.Public, hello);
    auto hs = crypto::NewServerHandshake(server, start->Message);
    auto reply = hs->Reply(hello);
    auto done = start->Handshake.Finish(reply->Message);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_HandshakeCrypto)->Unit(benchmark::kMicrosecond);

// The yardstick: a TCP connect to a loopback echo and one byte there and back.
void BM_PlainTCPConnectEcho(benchmark::State& state) {
  auto l = std::move(*base::ListenTCP("127.0.0.1:0"));
  std::thread echo([&] {
    for (;;) {
      auto c = l.Accept();
      if (!c) return;
      uint8_t b;
      if (c->Read(std::span(&b, 1))) c->Write(std::span(&b, 1));
      c->Close();
    }
  });
  for (auto _ : state) {
    auto c = base::DialTCP(base::Context::Background(), l.Addr());
    uint8_t b = 1;
    c->Write(std::span(&b, 1));
    if (!c->Read(std::span(&b, 1))) state.SkipWithError("echo failed");
    c->Close();
  }
  l.Close();
  echo.join();
}
BENCHMARK(BM_PlainTCPConnectEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Sessions per second accepted from range(1) clients at once over one transport.
void BM_SessionsPerSecond(benchmark::State& state) {
  auto dials = shared().dials(static_cast<int>(state.range(0)));
  const int clients = static_cast<int>(state.range(1));
  const int perClient = 25;
  std::atomic<int64_t> done{0}, failed{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        auto key = randomKeys();
        for (int i = 0; i < perClient; ++i) (oneSession(dials, key) ? done : failed)++;
      });
    }
    for (auto& t : ts) t.join();
  }
  state.counters["sessions/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetLabel(dials[0].Label);
}
BENCHMARK(BM_SessionsPerSecond)->Args({0, 4})->Args({1, 4})->Args({2, 4})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
