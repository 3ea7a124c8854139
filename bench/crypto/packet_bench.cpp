// Seal and Open of 1,326-byte payloads against raw EVP ChaCha20-Poly1305 on the same buffers.
// The "allocs/packet" counter covers operator new and OpenSSL's allocator.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../crypto/alloc_counter.h"
#include "crypto/packet.h"

using namespace halvik;

namespace {

constexpr size_t payloadLen = 1326;

// Two ends of one connection with matching keys, plus buffers sized for one packet. The raw
// functions need 24 bytes beyond the payload, 8 in front and 16 for the tag, so packetOverhead
// must not be smaller than that.
struct fixture {
  crypto::Key sendKey{}, recvKey{};
  crypto::Keys client, server;
  std::vector<uint8_t> payload = std::vector<uint8_t>(payloadLen, 0x42);
  std::vector<uint8_t> packet = std::vector<uint8_t>(payloadLen + crypto::packetOverhead);
  fixture() {
    // The second key is the bitwise complement of the first (0, 1, 2 against 255, 254, 253), so
    // the two directions never share a key.
    for (size_t i = 0; i < sendKey.size(); ++i) sendKey[i] = uint8_t(i), recvKey[i] = uint8_t(~i);
    crypto::noise::CipherState a(sendKey), b(recvKey);
    // The cipher states are swapped between the two calls, so that what client seals, server can
    // open.
    client = *crypto::newKeys(&a, &b);
    server = *crypto::newKeys(&b, &a);
  }
};

void nonceOf(uint64_t n, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  std::memcpy(nonce + 4, &n, 8);  // little-endian host
}

// What Seal does, without the packet number and header protection.
void rawSeal(EVP_CIPHER_CTX* c, uint64_t n, uint8_t* packet, const uint8_t* payload) {
  // Packet layout: bytes 0 to 7 are additional data, 8 to 1333 the ciphertext and 1334 to 1349 the
  // tag. The number n enters only through the nonce; the first eight bytes are read and left as
  // they are.
  uint8_t nonce[12];
  nonceOf(n, nonce);
  int len = 0;
  // The nulls keep the cipher and key set by the caller, so only the nonce is renewed for each
  // packet.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(c, nullptr, &len, packet, 8);
  EVP_EncryptUpdate(c, packet + 8, &len, payload, int(payloadLen));
  EVP_EncryptFinal_ex(c, packet + 8 + payloadLen, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, packet + 8 + payloadLen);
}

// Decrypts in place, so the ciphertext is gone afterwards even when the tag does not match and the
// result is false. The caller must pass the n used for sealing, as it is not read from the packet.
bool rawOpen(EVP_CIPHER_CTX* c, uint64_t n, uint8_t* packet) {
  uint8_t nonce[12];
  nonceOf(n, nonce);
  int len = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  EVP_DecryptUpdate(c, nullptr, &len, packet, 8);
  EVP_DecryptUpdate(c, packet + 8, &len, packet + 8, int(payloadLen));
  // The expected tag has to be in the context before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, packet + 8 + payloadLen);
  return EVP_DecryptFinal_ex(c, packet + 8 + payloadLen, &len) == 1;
}

// Takes the allocation count read just before the timed loop, so that the fixture and contexts are
// left out. Bytes are payload only, 1326 per iteration, which keeps the raw and the packet figures
// comparable.
void report(benchmark::State& state, long allocsBefore) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payloadLen));
  state.counters["allocs/packet"] =
      double(bench::allocations.load() - allocsBefore) / double(state.iterations());
}

void BM_RawSeal(benchmark::State& state) {
  fixture f;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // No nonce is given here; rawSeal sets one before it feeds in any data.
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, f.sendKey.data(), nullptr);
  uint64_t n = 0;
  long before = bench::allocations.load();
  for (auto _ : state) {
    rawSeal(c, n++, f.packet.data(), f.payload.data());
    benchmark::DoNotOptimize(f.packet.data());
  }
  report(state, before);
  EVP_CIPHER_CTX_free(c);
}

void BM_Seal(benchmark::State& state) {
  fixture f;
  f.client.SealInto(f.packet, 0, f.payload);  // this thread's contexts are made once
  // Number 0 went to the call above, so the loop goes on from 1 and no nonce repeats under this
  // key.
  uint64_t n = 1;
  long before = bench::allocations.load();
  for (auto _ : state) {
    f.client.SealInto(f.packet, n++, f.payload);
    benchmark::DoNotOptimize(f.packet.data());
  }
  report(state, before);
}

// Both open a fresh copy of one sealed packet each time, since opening works in place.
void BM_RawOpen(benchmark::State& state) {
  fixture f;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, f.sendKey.data(), nullptr);
  // Uses sendKey as well, since the cipher is symmetric and this packet was sealed with that key.
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, f.sendKey.data(), nullptr);
  std::vector<uint8_t> sealed(f.packet.size());
  rawSeal(enc, 7, sealed.data(), f.payload.data());
  long before = bench::allocations.load();
  for (auto _ : state) {
    std::memcpy(f.packet.data(), sealed.data(), sealed.size());
    if (!rawOpen(dec, 7, f.packet.data())) state.SkipWithError("raw open failed");
  }
  report(state, before);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

void BM_Open(benchmark::State& state) {
  fixture f;
  std::vector<uint8_t> sealed(f.packet.size());
  f.client.SealInto(sealed, 7, f.payload);
  // The untimed first open needs its own copy too, because it overwrites the packet. The loop
  // relies on Open accepting number 7 again and again.
  std::memcpy(f.packet.data(), sealed.data(), sealed.size());
  (void)f.server.Open(f.packet);
  long before = bench::allocations.load();
  for (auto _ : state) {
    std::memcpy(f.packet.data(), sealed.data(), sealed.size());
    auto opened = f.server.Open(f.packet);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  report(state, before);
}

// What the receiver does: the packet stays where it was read and is opened into another buffer,
// so no fresh copy is needed.
void BM_OpenTo(benchmark::State& state) {
  fixture f;
  std::vector<uint8_t> sealed(f.packet.size());
  f.client.SealInto(sealed, 7, f.payload);
  (void)f.server.OpenTo(sealed, f.packet);
  long before = bench::allocations.load();
  for (auto _ : state) {
    // f.packet is only the destination here; sealed must stay unchanged, as every iteration opens
    // it again.
    auto opened = f.server.OpenTo(sealed, f.packet);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  report(state, before);
}

// On a shared machine the fastest of several repetitions is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The "min" line is computed across repetitions, so it appears only when the program is run with
// more than one.
BENCHMARK(BM_RawSeal)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Seal)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawOpen)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Open)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OpenTo)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
  // Must precede any other OpenSSL use, or the library keeps its own allocator and its allocations
  // go uncounted.
  bench::installAllocCounter();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
