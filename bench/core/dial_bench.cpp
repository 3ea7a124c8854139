// Opening a stream through the engine's Dial (session lookup under the engine's lock, failure
// counting) against the session's OpenStream alone, with a session up to a loopback server.
// Each opened stream is closed again, in both. The server serves every stream on a thread of
// its own that it joins only when it stops, so the runs are kept short.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/base64url.h"
#include "base/rand.h"
#include "core/engine.h"
#include "test_server.h"

namespace halvik::core {
// The engine's current session, for the comparison.
struct engineProbe {
  static std::shared_ptr<session::Session> current(Engine& e) {
    std::lock_guard lk(e.mu);
    return e.cur;
  }
};
}  // namespace halvik::core

namespace {

using namespace halvik;

struct rig {
  session::testing::testServer server;
  std::shared_ptr<core::Engine> engine;
  std::shared_ptr<session::Session> s;

  rig() {
    std::array<uint8_t, 32> priv{};
    base::SecureRandom(priv);
    core::Options o;
    o.Config.V = 1;
    o.Config.Server = server.tcpAddr();
    o.Config.ServerPub = base::EncodeBase64URL(server.keys.Public);
    o.Config.Key = base::EncodeBase64URL(priv);
    o.Config.Transports = "tcp";
    engine = *core::Start(std::move(o));
    for (int i = 0; i < 500 && !s; ++i) {
      s = core::engineProbe::current(*engine);
      if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~rig() { engine->Stop(); }
};

rig& shared() {
  static rig r;
  return r;
}

template <class Open>
void openAndClose(benchmark::State& state, Open open) {
  if (!shared().s) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    auto st = open();
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    (*st)->Close();
  }
}

void engineDial(benchmark::State& state) {
  openAndClose(state, [] { return shared().engine->Dial("echo"); });
}
BENCHMARK(engineDial)->Iterations(300)->Repetitions(3);

void sessionOpenStream(benchmark::State& state) {
  openAndClose(state, [] { return shared().s->OpenStream("echo"); });
}
BENCHMARK(sessionOpenStream)->Iterations(300)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
