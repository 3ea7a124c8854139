// One named request's round trip to an in-process halvik-server over loopback UDP: through the
// engine (Dial, the exchange with its time-out timer and answer limit) against the same bytes
// moved by hand on a stream of the same session (open, write, half-close, read to the end).
#include <benchmark/benchmark.h>

#include <thread>

#include "core/engine.h"
#include "core/named.h"
#include "engine_probe.h"

namespace {

using namespace halvik;

struct rig {
  core::testing::namedServer server;
  std::shared_ptr<core::Engine> engine;
  std::shared_ptr<session::Session> s;

  rig() {
    if (!server.srv) return;
    core::Options o;
    o.Config = core::testing::configFor(server, server.listed);
    auto e = core::Start(std::move(o));
    if (!e) return;
    engine = *e;
    s = core::engineProbe::waitSession(*engine, std::chrono::seconds(10));
  }
  ~rig() {
    if (engine) engine->Stop();
  }
};

rig& shared() {
  static rig r;
  return r;
}

void engineAccount(benchmark::State& state) {
  if (!shared().s) return state.SkipWithError("no session");
  for (auto _ : state) {
    auto a = shared().engine->Account();
    if (!a) return state.SkipWithError(a.error().text().c_str());
  }
}
BENCHMARK(engineAccount)->Iterations(300)->Repetitions(3)->UseRealTime();

void handMadeAccount(benchmark::State& state) {
  if (!shared().s) return state.SkipWithError("no session");
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    auto st = shared().s->OpenStream(std::string(core::kAccountService));
    if (!st) return state.SkipWithError(st.error().text().c_str());
    (*st)->CloseWrite();
    size_t got = 0;
    for (;;) {
      auto r = (*st)->Read(buf);
      got += r.n;
      if (r.n == 0) break;
    }
    (*st)->Close();
    if (got == 0) return state.SkipWithError("empty answer");
  }
}
BENCHMARK(handMadeAccount)->Iterations(300)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
