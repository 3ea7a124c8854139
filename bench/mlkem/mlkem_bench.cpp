// ML-KEM-768 key generation, encapsulation and decapsulation, the X25519MLKEM768 share on both
// sides, and libcrypto's X25519 (key generation plus one derivation) as the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "transport/tls/hybrid_share.h"
#include "transport/tls/mlkem768.h"

namespace halvik::tls {
namespace {

void KeyGenFromSeeds(benchmark::State& state) {
  mlkem768::Seed d{1}, z{2};
  for (auto _ : state) {
    auto kp = mlkem768::GenerateKeyFromSeeds(d, z);
    benchmark::DoNotOptimize(kp);
    ++d[0];
  }
}
BENCHMARK(KeyGenFromSeeds);

void Encapsulate(benchmark::State& state) {
  auto kp = mlkem768::GenerateKey();
  if (!kp) return state.SkipWithError(kp.error().text().c_str());
  mlkem768::Message m{};
  for (auto _ : state) {
    auto enc = mlkem768::EncapsulateWith(kp->encapsKey, m);
    benchmark::DoNotOptimize(enc);
    ++m[0];
  }
}
BENCHMARK(Encapsulate);

// The same cost whether the ciphertext is genuine or altered (then the rejection secret comes out).
void Decapsulate(benchmark::State& state) {
  auto kp = mlkem768::GenerateKey();
  auto enc = kp ? mlkem768::Encapsulate(kp->encapsKey) : base::Result<mlkem768::Encapsulation>(kp.error());
  if (!enc) return state.SkipWithError(enc.error().text().c_str());
  if (state.range(0)) enc->ciphertext[0] ^= 1;
  for (auto _ : state) {
    auto ss = mlkem768::Decapsulate(kp->decapsKey.bytes(), enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(Decapsulate)->ArgName("altered")->Arg(0)->Arg(1);

void HybridClientGenerate(benchmark::State& state) {
  for (auto _ : state) {
    auto share = HybridClientShare::Generate();
    benchmark::DoNotOptimize(share);
  }
}
BENCHMARK(HybridClientGenerate);

void HybridServerRespond(benchmark::State& state) {
  auto share = HybridClientShare::Generate();
  if (!share) return state.SkipWithError(share.error().text().c_str());
  for (auto _ : state) {
    auto answer = RespondToHybridShare(share->KeyExchange());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(HybridServerRespond);

void HybridClientFinish(benchmark::State& state) {
  auto share = HybridClientShare::Generate();
  auto answer = share ? RespondToHybridShare(share->KeyExchange())
                      : base::Result<HybridServerShare>(share.error());
  if (!answer) return state.SkipWithError(answer.error().text().c_str());
  for (auto _ : state) {
    auto secret = share->Finish(answer->keyExchange);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(HybridClientFinish);

// One X25519 key pair and one shared secret with libcrypto, as a plain TLS client would do.
void X25519KeyGenAndDerive(benchmark::State& state) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t out[32];
    size_t len = sizeof out;
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
        EVP_PKEY_derive(ctx, out, &len) != 1)
      state.SkipWithError("x25519 failed");
    benchmark::DoNotOptimize(out);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(X25519KeyGenAndDerive);

}  // namespace
}  // namespace halvik::tls

BENCHMARK_MAIN();
