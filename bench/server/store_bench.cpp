// The account store: device registrations per second (registration within the device limit
// and the token serial, as a registration does) from 1 and 4 servers at once, each with its
// own connection, against SQLite and PostgreSQL; and the latency of a new session's admission
// check. PostgreSQL runs in a throw-away server started here (fsync off).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/rand.h"
#include "server/store.h"
#include "support/postgres_server.h"

namespace {

using namespace halvik;
namespace fs = std::filesystem;

halvik::testing::postgresServer& postgres() {
  static halvik::testing::postgresServer pg;
  return pg;
}

// A fresh database of the backend (0 SQLite, 1 PostgreSQL), or "" with the reason set.
std::string freshDatabase(int backend, benchmark::State& state) {
  static int n = 0;
  if (backend == 1) {
    std::string db = postgres().newDatabase();
    if (db.empty()) state.SkipWithError(postgres().unavailable().c_str());
    return db;
  }
  fs::path dir = fs::temp_directory_path() / ("halvik_store_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return (dir / ("db" + std::to_string(n++) + ".sqlite")).string();
}

crypto::Key randomKey() {
  crypto::Key k{};
  base::SecureRandom(k);
  return k;
}

constexpr int kAccounts = 64;

void BM_Registrations(benchmark::State& state) {
  const int backend = int(state.range(0)), servers = int(state.range(1));
  const std::string db = freshDatabase(backend, state);
  if (db.empty()) return;
  std::vector<std::unique_ptr<server::store>> stores;
  for (int i = 0; i < servers; ++i) {
    auto s = server::store::Open(db);
    if (!s) return state.SkipWithError(s.error().text().c_str());
    stores.push_back(std::move(*s));
  }
  for (int a = 0; a < kAccounts; ++a)
    (void)stores[0]->addSubscription({"acct" + std::to_string(a), std::vector<uint8_t>(16, 1), 1 << 30, -1, false, false});
  constexpr int kPerServer = 100;
  int64_t failed = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<int64_t> fails(size_t(servers), 0);
    for (int i = 0; i < servers; ++i)
      threads.emplace_back([&, i] {
        for (int r = 0; r < kPerServer; ++r) {
          const std::string acct = "acct" + std::to_string((i * kPerServer + r) % kAccounts);
          auto slot = stores[size_t(i)]->registerDevice({randomKey(), acct, "m", "p", 1}, 1 << 20, std::nullopt);
          auto serial = stores[size_t(i)]->nextSerial();
          if (!slot || !slot->taken || !serial) ++fails[size_t(i)];
        }
      });
    for (auto& t : threads) t.join();
    for (auto f : fails) failed += f;
  }
  state.SetItemsProcessed(state.iterations() * servers * kPerServer);
  state.counters["failed"] = double(failed);
}
BENCHMARK(BM_Registrations)
    ->ArgNames({"postgres", "servers"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What a new session's first message costs the server in the store, its client key among
// 2,000 devices: the device lookup alone (checks 0, as before accounts were shared) or with
// the revocation and the subscription's volume (checks 1).
void BM_AdmissionCheck(benchmark::State& state) {
  const bool full = state.range(1) == 1;
  const std::string db = freshDatabase(int(state.range(0)), state);
  if (db.empty()) return;
  auto s = server::store::Open(db);
  if (!s) return state.SkipWithError(s.error().text().c_str());
  std::vector<crypto::Key> keys;
  for (int i = 0; i < 2000; ++i) {
    keys.push_back(randomKey());
    (void)(*s)->putDevice({keys.back(), "acct", "m", "p", 1});
  }
  (void)(*s)->addSubscription({"acct", std::vector<uint8_t>(16, 1), 1 << 30, 100, false, false});
  for (int i = 0; i < 200; ++i) (void)(*s)->revoke(randomKey(), 1);
  size_t i = 0;
  for (auto _ : state) {
    const crypto::Key& k = keys[i++ % keys.size()];
    if (full) benchmark::DoNotOptimize((*s)->isRevoked(k));
    auto d = (*s)->findDevice(k);
    if (full && d) {
      auto sub = (*s)->findSubscription(d->sub);
      benchmark::DoNotOptimize(sub && server::pastVolume(*sub));
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_AdmissionCheck)
    ->ArgNames({"postgres", "checks"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
