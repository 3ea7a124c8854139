// The ChaCha20-Poly1305 call sequences a packet could take, per packet at datagram sizes:
// OpenSSL's EVP interface re-initialised with the nonce each packet (EVP_CipherInit_ex, and
// EVP_CipherInit_ex2 with only the IV), against libsodium's one-call detached functions, and
// this module's aead::seal and aead::open. Arguments: payload bytes.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../crypto/alloc_counter.h"
#include "crypto/aead.h"

using namespace halvik;

namespace {

// One packet's working set: in is the plaintext, and out takes the ciphertext with the tag right
// behind it, which is why out is longer by tagLen.
struct buffers {
  crypto::Key key{};
  std::array<uint8_t, 8> ad{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> in, out;
  explicit buffers(size_t n) : in(n, 0x42), out(n + crypto::aead::tagLen) {
    // Fixed key bytes 1, 14, 27 and so on, cut to eight bits (i = 20 gives 261, stored as 5), so
    // that every run works with the same key.
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 13 + 1);
  }
};

// Builds the 12-byte nonce from a packet number: four zero bytes, then n with its lowest byte
// first. For n = 258 the bytes from index 4 on are 2, 1, 0, 0, 0, 0, 0, 0. The shifts give this
// order whatever the host's endianness.
void nonceOf(uint64_t n, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(n >> (8 * i));
}

// Call it after the timed loop, with a count read just before the loop, so that setup allocations
// stay out of the figure. 2000 allocations over 1000 iterations show as 2 per packet. Throughput
// counts payload bytes only, not the additional data or the tag.
void report(benchmark::State& state, size_t n, long allocsBefore) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["allocs/packet"] =
      double(bench::allocations.load() - allocsBefore) / double(state.iterations());
}

// How the nonce reaches a reused OpenSSL context, and how the tag leaves or enters it: through
// EVP_CIPHER_CTX_ctrl, or straight through the tag parameter; fixedIv sets the whole 12-byte
// nonce through the cipher's fixed-IV parameter instead of a re-initialisation, and passes the
// tag as tagParam does.
enum class reinit { initEx, initEx2, tagParam, fixedIv };

// The context must already hold the cipher and key: the null arguments leave both in place and
// only the nonce changes. initEx and tagParam share the last branch, since they differ only in how
// the tag moves.
void setNonce(EVP_CIPHER_CTX* c, reinit how, const uint8_t* nonce, int enc) {
  if (how == reinit::initEx2) {
    EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, enc, nullptr);
  } else if (how == reinit::fixedIv) {
    // This path passes no direction, so enc goes unused and the context keeps the direction of its
    // first initialisation. The cast is needed because the constructor takes a non-const pointer.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                        const_cast<uint8_t*>(nonce), 12),
                      OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(c, p);
  } else {
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, enc);
  }
}

// Valid only after the final call, which completes the tag. initEx2 stays with the ctrl call, so
// it differs from initEx in the nonce step alone.
void getTag(EVP_CIPHER_CTX* c, reinit how, uint8_t* tag) {
  if (how != reinit::tagParam && how != reinit::fixedIv) {
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    return;
  }
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                    OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX_get_params(c, p);
}

// Must run before EVP_DecryptFinal_ex, which checks the computed tag against this one.
void setTag(EVP_CIPHER_CTX* c, reinit how, const uint8_t* tag) {
  if (how != reinit::tagParam && how != reinit::fixedIv) {
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag));
    return;
  }
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                      const_cast<uint8_t*>(tag), 16),
                    OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX_set_params(c, p);
}

// The offsets come from in.size() and not from len: the cipher works as a stream, so the update
// writes as many bytes as it reads and the final call writes none. With a 1200-byte payload the
// tag lands in out[1200] to out[1215].
void evpSealPacket(EVP_CIPHER_CTX* c, reinit how, uint64_t n, buffers& b) {
  uint8_t nonce[12];
  nonceOf(n, nonce);
  int len = 0;
  setNonce(c, how, nonce, 1);
  // A null output marks these bytes as additional data: covered by the tag but not encrypted, and
  // due before the payload.
  EVP_EncryptUpdate(c, nullptr, &len, b.ad.data(), int(b.ad.size()));
  EVP_EncryptUpdate(c, b.out.data(), &len, b.in.data(), int(b.in.size()));
  EVP_EncryptFinal_ex(c, b.out.data() + b.in.size(), &len);
  getTag(c, how, b.out.data() + b.in.size());
}

void BM_EvpSeal(benchmark::State& state, reinit how) {
  buffers b(size_t(state.range(0)));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The fixedIv form never initialises the context again, so this zero nonce is the only one it
  // gets through an init call.
  uint8_t first[12] = {};
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, b.key.data(), first);
  uint64_t n = 0;
  long before = bench::allocations.load();
  for (auto _ : state) {
    evpSealPacket(c, how, n++, b);
    benchmark::DoNotOptimize(b.out.data());
  }
  report(state, b.in.size(), before);
  EVP_CIPHER_CTX_free(c);
}

// Opens the same sealed packet, number 7, in each iteration. Sealing has a context of its own, so
// c stays in the decrypt direction throughout.
void BM_EvpOpen(benchmark::State& state, reinit how) {
  buffers b(size_t(state.range(0)));
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, b.key.data(), nullptr);
  uint8_t first[12] = {};
  EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, b.key.data(), first);
  // enc has a key but no nonce yet; evpSealPacket sets one before any data goes in.
  evpSealPacket(enc, reinit::initEx, 7, b);
  const std::vector<uint8_t> sealed = b.out;
  std::vector<uint8_t> plain(b.in.size());
  uint8_t nonce[12];
  nonceOf(7, nonce);
  long before = bench::allocations.load();
  for (auto _ : state) {
    int len = 0;
    setNonce(c, how, nonce, 0);
    EVP_DecryptUpdate(c, nullptr, &len, b.ad.data(), int(b.ad.size()));
    // Stops short of the tag, which follows the ciphertext in sealed and is handed over separately
    // by setTag.
    EVP_DecryptUpdate(c, plain.data(), &len, sealed.data(), int(plain.size()));
    setTag(c, how, sealed.data() + plain.size());
    if (EVP_DecryptFinal_ex(c, plain.data(), &len) != 1) state.SkipWithError("open failed");
  }
  report(state, plain.size(), before);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(c);
}

void BM_SodiumSeal(benchmark::State& state) {
  buffers b(size_t(state.range(0)));
  uint64_t n = 0;
  long before = bench::allocations.load();
  for (auto _ : state) {
    uint8_t nonce[12];
    nonceOf(n++, nonce);
    // No context lives between packets, so the key goes in with each call. Pointing the tag output
    // just past the ciphertext gives the same layout as evpSealPacket.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        b.out.data(), b.out.data() + b.in.size(), nullptr, b.in.data(), b.in.size(), b.ad.data(),
        b.ad.size(), nullptr, nonce, b.key.data());
    benchmark::DoNotOptimize(b.out.data());
  }
  report(state, b.in.size(), before);
}

void BM_SodiumOpen(benchmark::State& state) {
  buffers b(size_t(state.range(0)));
  uint8_t nonce[12];
  nonceOf(7, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(b.out.data(), b.out.data() + b.in.size(),
                                                     nullptr, b.in.data(), b.in.size(),
                                                     b.ad.data(), b.ad.size(), nullptr, nonce,
                                                     b.key.data());
  std::vector<uint8_t> plain(b.in.size());
  long before = bench::allocations.load();
  for (auto _ : state) {
    // Returns 0 only if the tag matches; the plaintext goes to a separate buffer, so b.out can be
    // opened again.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            plain.data(), nullptr, b.out.data(), plain.size(), b.out.data() + plain.size(),
            b.ad.data(), b.ad.size(), nonce, b.key.data()) != 0)
      state.SkipWithError("open failed");
  }
  report(state, plain.size(), before);
}

// The module's own entry points, with whichever library it was built on.
void BM_ModuleSeal(benchmark::State& state) {
  buffers b(size_t(state.range(0)));
  // One call before the count starts keeps any first-use allocation out of the per-packet figure.
  // It uses number 0, so the loop begins at 1.
  crypto::aead::seal(b.key, 0, b.ad, b.in, b.out.data());
  uint64_t n = 1;
  long before = bench::allocations.load();
  for (auto _ : state) {
    crypto::aead::seal(b.key, n++, b.ad, b.in, b.out.data());
    benchmark::DoNotOptimize(b.out.data());
  }
  report(state, b.in.size(), before);
}

void BM_ModuleOpen(benchmark::State& state) {
  buffers b(size_t(state.range(0)));
  crypto::aead::seal(b.key, 7, b.ad, b.in, b.out.data());
  std::vector<uint8_t> plain(b.in.size());
  (void)crypto::aead::open(b.key, 7, b.ad, b.out, plain.data());
  long before = bench::allocations.load();
  for (auto _ : state)
    if (!crypto::aead::open(b.key, 7, b.ad, b.out, plain.data())) state.SkipWithError("open failed");
  report(state, plain.size(), before);
}

// Needs a non-empty v, since it dereferences the iterator it finds.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Each Arg becomes state.range(0) of a separate run, so a benchmark registered with this yields
// six results.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(256)->Arg(512)->Arg(1200)->Arg(1326)->Arg(1400)->ComputeStatistics("min", fastest);
}

BENCHMARK_CAPTURE(BM_EvpSeal, init_ex, reinit::initEx)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpSeal, init_ex2, reinit::initEx2)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpSeal, tag_param, reinit::tagParam)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpSeal, fixed_iv, reinit::fixedIv)->Apply(sizes);
BENCHMARK(BM_SodiumSeal)->Apply(sizes);
BENCHMARK(BM_ModuleSeal)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpOpen, init_ex, reinit::initEx)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpOpen, init_ex2, reinit::initEx2)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpOpen, tag_param, reinit::tagParam)->Apply(sizes);
BENCHMARK_CAPTURE(BM_EvpOpen, fixed_iv, reinit::fixedIv)->Apply(sizes);
BENCHMARK(BM_SodiumOpen)->Apply(sizes);
BENCHMARK(BM_ModuleOpen)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  // Comes first because OpenSSL refuses new memory functions once it has allocated anything; this
  // is also why the program has its own main.
  bench::installAllocCounter();
  // A negative result means failure; 1 only says that the library was already initialised.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
