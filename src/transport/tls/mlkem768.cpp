#include "transport/tls/mlkem768.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace halvik::tls::mlkem768 {

const base::Error ErrInvalidEncapsKey = base::New("mlkem768: invalid encapsulation key");
const base::Error ErrInvalidDecapsKey = base::New("mlkem768: invalid decapsulation key");
const base::Error ErrInvalidCiphertext = base::New("mlkem768: invalid ciphertext");

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                     // one polynomial, 12 bits a coefficient
constexpr size_t kVecBytes = kPolyBytes * kK;          // 1152: t-hat in ek, s-hat in dk
constexpr size_t kCbdBytes = 128;                      // PRF output for eta = 2
constexpr size_t kU_Bytes = 32 * kDu * kK;             // 960: c1
constexpr size_t kHashOffset = kVecBytes + kEncapsKeySize;  // H(ek) inside dk
constexpr size_t kZOffset = kHashOffset + 32;               // z inside dk
static_assert(kVecBytes + 32 == kEncapsKeySize && kVecBytes == kEncapsKeyOffset);
static_assert(kU_Bytes + 32 * kDv == kCiphertextSize);
static_assert(kZOffset + 32 == kDecapsKeySize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;
using Bytes32 = std::array<uint8_t, 32>;

// --- Arithmetic modulo q, free of hardware division (whose timing varies with its input).

constexpr uint64_t kDivMagic = ((uint64_t{1} << 40) + kQ - 1) / kQ;
// floor(x / q), exact for x < 2^28.
constexpr uint32_t divQ(uint32_t x) { return uint32_t((uint64_t{x} * kDivMagic) >> 40); }
constexpr uint16_t reduce(uint32_t x) { return uint16_t(x - divQ(x) * kQ); }
constexpr uint16_t mulQ(uint32_t a, uint32_t b) { return reduce(a * b); }
// x - q if x >= q, for x < 2q.
constexpr uint16_t condSubQ(uint32_t x) {
  uint32_t y = x - kQ;
  uint32_t keepX = 0u - (y >> 31);
  return uint16_t((x & keepX) | (y & ~keepX));
}
constexpr uint16_t addQ(uint32_t a, uint32_t b) { return condSubQ(a + b); }
constexpr uint16_t subQ(uint32_t a, uint32_t b) { return condSubQ(a + kQ - b); }

constexpr uint32_t powQ(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (; exp; exp >>= 1, base = mulQ(base, base))
    if (exp & 1) r = mulQ(r, base);
  return r;
}
constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// 17^BitRev7(i): the twiddle factors of the NTT.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = uint16_t(powQ(17, bitRev7(i)));
  return z;
}();
// 17^(2 BitRev7(i) + 1): the moduli of the degree-one products in the NTT domain.
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = uint16_t(powQ(17, 2 * bitRev7(i) + 1));
  return g;
}();
constexpr uint32_t kInv128 = 3303;  // 128^-1 mod q
static_assert(mulQ(kInv128, 128) == 1);

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mulQ(zeta, f[j + len]);
        f[j + len] = subQ(f[j], t);
        f[j] = addQ(f[j], t);
      }
    }
}

void inverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = addQ(t, f[j + len]);
        f[j + len] = mulQ(zeta, subQ(f[j + len], t));
      }
    }
  for (auto& c : f) c = mulQ(c, kInv128);
}

// acc += f * g in the NTT domain.
void multiplyAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = reduce(a0 * b0 + uint32_t{mulQ(a1, b1)} * kGammas[i]);
    uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = addQ(acc[2 * i], c0);
    acc[2 * i + 1] = addQ(acc[2 * i + 1], c1);
  }
}

void addTo(Poly& acc, const Poly& f) {
  for (int i = 0; i < kN; ++i) acc[i] = addQ(acc[i], f[i]);
}

// --- Encoding: D bits a coefficient, least significant bit first.

template <int D>
void encodePoly(const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (uint16_t c : f) {
    acc |= uint32_t{c} << bits;
    for (bits += D; bits >= 8; bits -= 8, acc >>= 8) *out++ = uint8_t(acc);
  }
}

// Raw D-bit values; for D = 12 reduced modulo q.
template <int D>
void decodePoly(const uint8_t* in, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (auto& c : f) {
    for (; bits < D; bits += 8) acc |= uint32_t{*in++} << bits;
    uint32_t v = acc & ((1u << D) - 1);
    c = D == 12 ? reduce(v) : uint16_t(v);
    acc >>= D;
    bits -= D;
  }
}

template <int D>
void compressPoly(Poly& f) {
  for (auto& c : f) c = uint16_t(divQ((uint32_t{c} << D) + kQ / 2) & ((1u << D) - 1));
}

template <int D>
void decompressPoly(Poly& f) {
  for (auto& c : f) c = uint16_t((uint32_t{c} * kQ + (1u << (D - 1))) >> D);
}

// --- Hashing on libcrypto. A failure (only ever an allocation failure) is recorded and
// reported once at the end of the operation.

const EVP_MD* fetched(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);
}
const EVP_MD* sha3_256() { static const EVP_MD* md = fetched("SHA3-256"); return md; }
const EVP_MD* sha3_512() { static const EVP_MD* md = fetched("SHA3-512"); return md; }
const EVP_MD* shake128() { static const EVP_MD* md = fetched("SHAKE-128"); return md; }
const EVP_MD* shake256() { static const EVP_MD* md = fetched("SHAKE-256"); return md; }

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { failed_ = ctx_ == nullptr; }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // out = md(in[0] || in[1] || ...); XOFs give out.size() bytes.
  void run(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in,
           std::span<uint8_t> out) {
    bool ok = !failed_ && md && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
    for (auto part : in) ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF))
      ok = ok && EVP_DigestFinalXOF(ctx_, out.data(), out.size()) == 1;
    else
      ok = ok && size_t(EVP_MD_get_size(md)) == out.size() &&
           EVP_DigestFinal_ex(ctx_, out.data(), nullptr) == 1;
    if (!ok) {
      failed_ = true;
      std::fill(out.begin(), out.end(), uint8_t{0});
    }
  }
  bool failed() const { return failed_; }

 private:
  EVP_MD_CTX* ctx_;
  bool failed_;
};

const base::Error ErrHash = base::New("mlkem768: hashing failed");

// Parses 12-bit candidates of the SHAKE-128 stream; returns how many coefficients it filled.
int acceptBelowQ(std::span<const uint8_t> stream, Poly& out) {
  int n = 0;
  for (size_t i = 0; i + 3 <= stream.size() && n < kN; i += 3) {
    uint32_t d1 = stream[i] | (uint32_t{stream[i + 1]} & 0x0f) << 8;
    uint32_t d2 = stream[i + 1] >> 4 | uint32_t{stream[i + 2]} << 4;
    if (d1 < kQ) out[n++] = uint16_t(d1);
    if (d2 < kQ && n < kN) out[n++] = uint16_t(d2);
  }
  return n;
}

// Entry (row, col) of the public matrix A-hat, sampled from SHAKE-128(rho || col || row).
// Rejection sampling works on public data, so its branches and its length may vary.
void sampleMatrixEntry(Hasher& h, std::span<const uint8_t, 32> rho, int row, int col, Poly& out) {
  const uint8_t index[2] = {uint8_t(col), uint8_t(row)};
  constexpr size_t kRate = 168;
  std::array<uint8_t, 3 * kRate> first;  // enough in all but about one case in a hundred
  h.run(shake128(), {rho, index}, first);
  if (acceptBelowQ(first, out) == kN || h.failed()) return;
  // SHAKE output is a prefix of any longer output, so a longer squeeze continues the stream.
  std::vector<uint8_t> longer;
  for (size_t len = 2 * first.size();; len *= 2) {
    longer.resize(len);
    h.run(shake128(), {rho, index}, longer);
    if (acceptBelowQ(longer, out) == kN || h.failed()) return;
  }
}

// The centred binomial distribution with eta = 2 over PRF(seed, nonce) = SHAKE-256(seed || nonce).
void sampleNoise(Hasher& h, std::span<const uint8_t, 32> seed, uint8_t nonce, Poly& f) {
  std::array<uint8_t, kCbdBytes> b;
  h.run(shake256(), {seed, std::span<const uint8_t>(&nonce, 1)}, b);
  for (size_t i = 0; i < b.size(); ++i)
    for (int half = 0; half < 2; ++half) {
      uint32_t bits = b[i] >> (4 * half);
      uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f[2 * i + half] = condSubQ(x + kQ - y);
    }
  OPENSSL_cleanse(b.data(), b.size());
}

// Constant time: 0xff when a == b, else 0.
uint8_t equalMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint32_t{a[i]} ^ b[i];
  __asm__("" : "+r"(diff));  // keep the compiler from turning the mask into a branch
  return uint8_t((diff - 1) >> 8);
}

template <class T>
void wipe(T& v) { OPENSSL_cleanse(&v, sizeof v); }

// --- K-PKE

// ek_PKE = ByteEncode12(t-hat) || rho and dk_PKE = ByteEncode12(s-hat) from the seed d.
void pkeKeyGen(Hasher& h, std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dkPke) {
  const uint8_t k = kK;
  std::array<uint8_t, 64> rhoSigma;
  h.run(sha3_512(), {d, std::span<const uint8_t>(&k, 1)}, rhoSigma);
  std::span<const uint8_t, 32> rho(rhoSigma.data(), 32), sigma(rhoSigma.data() + 32, 32);

  PolyVec s, e, t{};
  uint8_t nonce = 0;
  for (auto& p : s) sampleNoise(h, sigma, nonce++, p), ntt(p);
  for (auto& p : e) sampleNoise(h, sigma, nonce++, p), ntt(p);
  Poly a;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      sampleMatrixEntry(h, rho, i, j, a);
      multiplyAdd(t[i], a, s[j]);
    }
    addTo(t[i], e[i]);
    encodePoly<12>(t[i], ek + i * kPolyBytes);
    encodePoly<12>(s[i], dkPke + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), ek + kVecBytes);
  wipe(s), wipe(e), wipe(rhoSigma);
}

void pkeEncrypt(Hasher& h, const uint8_t* ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, uint8_t* c) {
  std::span<const uint8_t, 32> rho(ek + kVecBytes, 32);
  PolyVec t, y, u{};
  for (int i = 0; i < kK; ++i) decodePoly<12>(ek + i * kPolyBytes, t[i]);
  uint8_t nonce = 0;
  for (auto& p : y) sampleNoise(h, r, nonce++, p), ntt(p);

  Poly a, noise;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      sampleMatrixEntry(h, rho, j, i, a);  // the transpose of A-hat
      multiplyAdd(u[i], a, y[j]);
    }
    inverseNtt(u[i]);
    sampleNoise(h, r, nonce++, noise);
    addTo(u[i], noise);
    compressPoly<kDu>(u[i]);
    encodePoly<kDu>(u[i], c + i * 32 * kDu);
  }

  Poly v{}, mu;
  for (int i = 0; i < kK; ++i) multiplyAdd(v, t[i], y[i]);
  inverseNtt(v);
  sampleNoise(h, r, nonce, noise);
  addTo(v, noise);
  decodePoly<1>(m.data(), mu);
  decompressPoly<1>(mu);
  addTo(v, mu);
  compressPoly<kDv>(v);
  encodePoly<kDv>(v, c + kU_Bytes);
  wipe(y), wipe(u), wipe(v), wipe(mu), wipe(noise);
}

void pkeDecrypt(const uint8_t* dkPke, const uint8_t* c, std::span<uint8_t, 32> m) {
  Poly w{}, u, s, v;
  for (int i = 0; i < kK; ++i) {
    decodePoly<kDu>(c + i * 32 * kDu, u);
    decompressPoly<kDu>(u);
    ntt(u);
    decodePoly<12>(dkPke + i * kPolyBytes, s);
    multiplyAdd(w, s, u);
  }
  inverseNtt(w);
  decodePoly<kDv>(c + kU_Bytes, v);
  decompressPoly<kDv>(v);
  for (int i = 0; i < kN; ++i) w[i] = subQ(v[i], w[i]);
  compressPoly<1>(w);
  encodePoly<1>(w, m.data());
  wipe(w), wipe(s);
}

}  // namespace

base::Result<KeyPair> GenerateKeyFromSeeds(std::span<const uint8_t, kSeedSize> d,
                                           std::span<const uint8_t, kSeedSize> z) {
  Hasher h;
  KeyPair kp;
  uint8_t* dk = kp.decapsKey.data();
  pkeKeyGen(h, d, kp.encapsKey.data(), dk);
  std::copy(kp.encapsKey.begin(), kp.encapsKey.end(), dk + kVecBytes);
  h.run(sha3_256(), {kp.encapsKey}, std::span<uint8_t>(dk + kHashOffset, 32));
  std::copy(z.begin(), z.end(), dk + kZOffset);
  if (h.failed()) return ErrHash;
  return kp;
}

base::Result<KeyPair> GenerateKey() {
  SecretBytes<2 * kSeedSize> seeds;
  if (RAND_bytes(seeds.data(), int(seeds.size())) != 1)
    return base::New("mlkem768: secure random source failed");
  return GenerateKeyFromSeeds(std::span<const uint8_t, kSeedSize>(seeds.data(), kSeedSize),
                              std::span<const uint8_t, kSeedSize>(seeds.data() + kSeedSize, kSeedSize));
}

base::Error CheckEncapsKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsKeySize)
    return base::Errorf("{}: {} bytes, want {}", ErrInvalidEncapsKey, ek.size(), kEncapsKeySize);
  // ByteEncode12(ByteDecode12(ek)) = ek holds exactly when no 12-bit value reaches q.
  uint32_t unreduced = 0;
  for (size_t i = 0; i < kVecBytes; i += 3) {
    uint32_t d1 = ek[i] | (uint32_t{ek[i + 1]} & 0x0f) << 8;
    uint32_t d2 = ek[i + 1] >> 4 | uint32_t{ek[i + 2]} << 4;
    unreduced += (d1 >= kQ) + (d2 >= kQ);
  }
  if (unreduced)
    return base::Errorf("{}: {} coefficients not below {}", ErrInvalidEncapsKey, unreduced, kQ);
  return {};
}

base::Error CheckDecapsKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsKeySize)
    return base::Errorf("{}: {} bytes, want {}", ErrInvalidDecapsKey, dk.size(), kDecapsKeySize);
  Hasher h;
  Bytes32 hash;
  h.run(sha3_256(), {dk.subspan(kVecBytes, kEncapsKeySize)}, hash);
  if (h.failed()) return ErrHash;
  if (equalMask(hash, dk.subspan(kHashOffset, 32)) == 0)
    return base::Errorf("{}: embedded hash of the encapsulation key does not match",
                        ErrInvalidDecapsKey);
  return {};
}

base::Result<Encapsulation> EncapsulateWith(std::span<const uint8_t> ek,
                                            std::span<const uint8_t, kMessageSize> m) {
  if (base::Error err = CheckEncapsKey(ek)) return err;
  Hasher h;
  Bytes32 ekHash;
  h.run(sha3_256(), {ek}, ekHash);
  SecretBytes<64> kr;  // (K, r) = G(m || H(ek))
  h.run(sha3_512(), {m, ekHash}, kr.bytes());
  Encapsulation out;
  std::copy_n(kr.data(), kSharedSecretSize, out.sharedSecret.data());
  pkeEncrypt(h, ek.data(), m, std::span<const uint8_t, 32>(kr.data() + 32, 32), out.ciphertext.data());
  if (h.failed()) return ErrHash;
  return out;
}

base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  SecretBytes<kMessageSize> m;
  if (RAND_bytes(m.data(), int(m.size())) != 1)
    return base::New("mlkem768: secure random source failed");
  return EncapsulateWith(ek, m.bytes());
}

base::Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (c.size() != kCiphertextSize)
    return base::Errorf("{}: {} bytes, want {}", ErrInvalidCiphertext, c.size(), kCiphertextSize);
  if (base::Error err = CheckDecapsKey(dk)) return err;
  Hasher h;
  SecretBytes<kMessageSize> m;
  pkeDecrypt(dk.data(), c.data(), m.bytes());
  SecretBytes<64> kr;  // (K', r') = G(m' || h)
  h.run(sha3_512(), {m.bytes(), dk.subspan(kHashOffset, 32)}, kr.bytes());
  SharedSecret rejection;  // K-bar = J(z || c)
  h.run(shake256(), {dk.subspan(kZOffset, 32), c}, rejection.bytes());
  Ciphertext again;
  pkeEncrypt(h, dk.data() + kVecBytes, m.bytes(),
             std::span<const uint8_t, 32>(kr.data() + 32, 32), again.data());
  if (h.failed()) return ErrHash;

  uint8_t keep = equalMask(c, again);
  SharedSecret out;
  for (size_t i = 0; i < kSharedSecretSize; ++i)
    out.data()[i] = uint8_t((kr.data()[i] & keep) | (rejection.data()[i] & ~keep));
  return out;
}

}  // namespace halvik::tls::mlkem768
