/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against published vectors read
 * from a shared folder, then against keys made on the spot. Helpers decode hex fields and compare
 * byte ranges; the tests pass given seeds and messages to the deterministic entry points, so that
 * outputs can be compared exactly. A damaged ciphertext of the right length must still yield a
 * secret, just a different one, while wrong lengths and malformed keys must yield an error with a
 * particular sentinel. Vector tests also count the cases they ran, so that an empty or misread
 * file cannot pass.
 */
#include "transport/tls/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/shared_dir.h"

namespace halvik::tls::mlkem768 {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

Bytes hex(const std::string& s) {
  Bytes out(s.size() / 2);
  size_t n = 0;
  // An empty string is a legitimate field and gives an empty vector without calling the decoder.
  // For bad input only the first 40 characters are printed, since keys run to thousands of digits.
  if (!s.empty() && OPENSSL_hexstr2buf_ex(out.data(), out.size(), &n, s.c_str(), '\0') != 1)
    ADD_FAILURE() << "bad hex in vector: " << s.substr(0, 40);
  out.resize(n);
  return out;
}
// Takes a JSON field directly; one that is not a string makes get throw, which fails the test.
Bytes hex(const json& j) { return hex(j.get<std::string>()); }

template <class A, class B>
::testing::AssertionResult sameBytes(const A& got, const B& want) {
  // Sizes are compared first, which keeps the indexing below within both ranges. On a mismatch the
  // message gives a position rather than dumping two keys of a thousand bytes or more.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return ::testing::AssertionFailure() << "first difference at byte " << i;
  return ::testing::AssertionSuccess();
}

json vectors(const std::string& name) {
  return json::parse(testing::readShared("vectors/mlkem768/" + name));
}

// "name = hex" lines of the CCTV text files.
std::map<std::string, Bytes> cctvFields(const std::string& name) {
  std::map<std::string, Bytes> out;
  std::istringstream in(testing::readShared("vectors/mlkem768/cctv/" + name));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find(" = ");
    // Lines without the separator are skipped, and a repeated name keeps its last value. Looking
    // up an absent name later creates an empty entry, which then fails on length.
    if (eq != std::string::npos) out[line.substr(0, eq)] = hex(line.substr(eq + 3));
  }
  return out;
}

// A 32-byte field of a vector; zeros (and a failure) when the field has another length.
std::span<const uint8_t, 32> fixed32(const Bytes& b, size_t at = 0) {
  static const std::array<uint8_t, 32> zeros{};
  // Only a lower bound is checked, so one 64-byte seed can serve twice: at = 0 gives bytes 0 to 31
  // and at = 32 gives bytes 32 to 63. The span points into b, which must outlive its use.
  if (b.size() < at + 32) {
    ADD_FAILURE() << "vector field of " << b.size() << " bytes, want " << at + 32;
    return zeros;
  }
  return std::span<const uint8_t, 32>(b.data() + at, 32);
}

KeyPair keyFromSeed(const Bytes& seed) {
  EXPECT_EQ(seed.size(), 2 * kSeedSize);
  // The seed is d followed by z: d generates the key pair, and z is stored in the decapsulation
  // key for use on rejection.
  auto kp = GenerateKeyFromSeeds(fixed32(seed), fixed32(seed, 32));
  EXPECT_TRUE(kp.ok()) << kp.error().text();
  // On failure an empty pair comes back, so the caller goes on to a failed comparison instead of
  // reading an absent result.
  return kp.ok() ? *kp : KeyPair{};
}

// Encaps_internal(ek, m) must give (c, K), and Decaps(dk, c) must give K back.
void expectEncapsDecaps(const Bytes& ek, const Bytes& dk, const Bytes& m, const Bytes& c,
                        const Bytes& k, const std::string& what) {
  SCOPED_TRACE(what);
  // Passing m in replaces the random message, which makes both the ciphertext and the secret
  // predictable.
  auto enc = EncapsulateWith(ek, fixed32(m));
  ASSERT_TRUE(enc.ok()) << enc.error().text();
  EXPECT_TRUE(sameBytes(enc->ciphertext, c));
  EXPECT_TRUE(sameBytes(enc->sharedSecret.bytes(), k));
  auto ss = Decapsulate(dk, c);
  ASSERT_TRUE(ss.ok()) << ss.error().text();
  EXPECT_TRUE(sameBytes(ss->bytes(), k));
}

TEST(MlKem768Vectors, KeyGenFromSeeds) {
  HALVIK_REQUIRE_SHARED();
  int ran = 0;
  // This set gives d and z as separate fields, while the second one joins them in a single seed
  // and so goes through keyFromSeed.
  auto acvp = vectors("acvp/ML-KEM-768-keyGen-FIPS203.internalProjection.json");
  for (const auto& g : acvp["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("acvp tcId " + t["tcId"].dump());
      auto kp = GenerateKeyFromSeeds(fixed32(hex(t["d"])), fixed32(hex(t["z"])));
      ASSERT_TRUE(kp.ok()) << kp.error().text();
      EXPECT_TRUE(sameBytes(kp->encapsKey, hex(t["ek"])));
      EXPECT_TRUE(sameBytes(kp->decapsKey.bytes(), hex(t["dk"])));
      ++ran;
    }
  auto wp = vectors("wycheproof/mlkem_768_keygen_seed_test.json");
  for (const auto& g : wp["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("wycheproof tcId " + t["tcId"].dump());
      ASSERT_EQ(t["result"], "valid");
      KeyPair kp = keyFromSeed(hex(t["seed"]));
      EXPECT_TRUE(sameBytes(kp.encapsKey, hex(t["ek"])));
      EXPECT_TRUE(sameBytes(kp.decapsKey.bytes(), hex(t["dk"])));
      ++ran;
    }
  // The first file must contribute 25 cases and the second as many as it declares, so a renamed
  // group or an empty array shows up as a wrong total.
  EXPECT_EQ(ran, 25 + wp["numberOfTests"].get<int>());
}

TEST(MlKem768Vectors, AcvpEncapsulationAndDecapsulation) {
  HALVIK_REQUIRE_SHARED();
  int encaps = 0, decaps = 0;
  auto file = vectors("acvp/ML-KEM-768-encapDecap-FIPS203.internalProjection.json");
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      std::string id = "acvp tcId " + t["tcId"].dump();
      // Encapsulation tests hold a key pair each, whereas the tests of a decapsulation group share
      // the key stored in the group. The first kind also checks decapsulation through the helper.
      if (g["function"] == "encapsulation") {
        expectEncapsDecaps(hex(t["ek"]), hex(t["dk"]), hex(t["m"]), hex(t["c"]), hex(t["k"]), id);
        ++encaps;
      } else {
        // Unmodified ciphertexts give their key; modified ones the implicit-rejection key.
        SCOPED_TRACE(id + " (" + t["reason"].get<std::string>() + ")");
        auto ss = Decapsulate(hex(g["dk"]), hex(t["c"]));
        // Success is required for modified ciphertexts too, because rejection shows only in the
        // value of the secret.
        ASSERT_TRUE(ss.ok()) << ss.error().text();
        EXPECT_TRUE(sameBytes(ss->bytes(), hex(t["k"])));
        ++decaps;
      }
    }
  }
  EXPECT_EQ(encaps, 25);
  EXPECT_EQ(decaps, 10);
}

TEST(MlKem768Vectors, WycheproofEncapsulation) {
  HALVIK_REQUIRE_SHARED();
  auto file = vectors("wycheproof/mlkem_768_encaps_test.json");
  int ran = 0, rejected = 0;
  for (const auto& g : file["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + t.value("comment", ""));
      Bytes ek = hex(t["ek"]);
      auto enc = EncapsulateWith(ek, fixed32(hex(t["m"])));
      // The standalone check runs on the same key, since it has to agree with what encapsulation
      // decides in both branches.
      base::Error check = CheckEncapsKey(ek);
      if (t["result"] == "valid") {
        ASSERT_TRUE(enc.ok()) << enc.error().text();
        EXPECT_TRUE(check.ok());
        EXPECT_TRUE(sameBytes(enc->ciphertext, hex(t["c"])));
        EXPECT_TRUE(sameBytes(enc->sharedSecret.bytes(), hex(t["K"])));
      } else {
        ASSERT_FALSE(enc.ok());
        EXPECT_TRUE(base::Is(enc.error(), ErrInvalidEncapsKey)) << enc.error().text();
        EXPECT_TRUE(base::Is(check, ErrInvalidEncapsKey));
        ++rejected;
      }
      ++ran;
    }
  EXPECT_EQ(ran, file["numberOfTests"].get<int>());
  // A fixed count of refusals guards against a file in which the invalid cases have gone missing
  // while the total still matches.
  EXPECT_EQ(rejected, 132);
}

// Each case: KeyGen from the seed, then Decaps of c. Seeds of the wrong length cannot be passed
// at all (the seed parameters have a fixed size), so those cases only confirm that they are
// the wrong length.
TEST(MlKem768Vectors, WycheproofKeyGenThenDecapsulation) {
  HALVIK_REQUIRE_SHARED();
  auto file = vectors("wycheproof/mlkem_768_test.json");
  int ran = 0, badSeeds = 0, badCiphertexts = 0;
  for (const auto& g : file["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + t.value("comment", ""));
      ++ran;
      Bytes seed = hex(t["seed"]);
      // keyFromSeed needs 64 bytes, so other lengths must leave the loop here. They are counted in
      // ran beforehand, which keeps the total equal to the file's number.
      if (seed.size() != 2 * kSeedSize) {
        EXPECT_EQ(t["result"], "invalid");
        ++badSeeds;
        continue;
      }
      KeyPair kp = keyFromSeed(seed);
      // The key pair must match even when the case is invalid, because at this point the seed is
      // good and the fault lies in c.
      EXPECT_TRUE(sameBytes(kp.encapsKey, hex(t["ek"])));
      auto ss = Decapsulate(kp.decapsKey.bytes(), hex(t["c"]));
      if (t["result"] == "valid") {
        ASSERT_TRUE(ss.ok()) << ss.error().text();
        EXPECT_TRUE(sameBytes(ss->bytes(), hex(t["K"])));
      } else {
        ASSERT_FALSE(ss.ok());
        EXPECT_TRUE(base::Is(ss.error(), ErrInvalidCiphertext)) << ss.error().text();
        ++badCiphertexts;
      }
    }
  EXPECT_EQ(ran, file["numberOfTests"].get<int>());
  EXPECT_EQ(badSeeds, 20);
  EXPECT_EQ(badCiphertexts, 20);
}

TEST(MlKem768Vectors, WycheproofDecapsulationKeyChecks) {
  HALVIK_REQUIRE_SHARED();
  auto file = vectors("wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  int ran = 0;
  for (const auto& g : file["testGroups"])
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + t.value("comment", ""));
      auto ss = Decapsulate(hex(t["dk"]), hex(t["c"]));
      auto flags = t.value("flags", json::array());
      // A refused case can have a bad ciphertext length or a bad key, and this flag decides which
      // of the two sentinels is expected.
      bool wrongCiphertext = std::find(flags.begin(), flags.end(), "IncorrectCiphertextLength") != flags.end();
      if (t["result"] == "valid") {
        ASSERT_TRUE(ss.ok()) << ss.error().text();
        EXPECT_TRUE(sameBytes(ss->bytes(), hex(t["K"])));
      } else {
        ASSERT_FALSE(ss.ok());
        EXPECT_TRUE(base::Is(ss.error(), wrongCiphertext ? ErrInvalidCiphertext : ErrInvalidDecapsKey))
            << ss.error().text();
      }
      ++ran;
    }
  EXPECT_EQ(ran, file["numberOfTests"].get<int>());
}

TEST(MlKem768Vectors, CctvUnreducedEncapsKeysAreRejected) {
  HALVIK_REQUIRE_SHARED();
  std::string path = testing::sharedDir() + "/vectors/mlkem768/cctv/ML-KEM-768-modulus.txt.gz";
  gzFile gz = gzopen(path.c_str(), "rb");
  ASSERT_NE(gz, nullptr) << path;
  std::string text;
  char buf[1 << 16];
  // gzread returns the number of bytes, zero at the end and a negative value on error. The last
  // two both end the loop; a text cut short that way would miss the key count checked at the end.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  gzclose(gz);

  std::istringstream in(text);
  const Message m{};
  int keys = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    SCOPED_TRACE("line " + std::to_string(keys + 1));
    Bytes ek = hex(line);
    // With the length known to be right, the refusals below must come from a coefficient that is
    // not reduced modulo 3329.
    ASSERT_EQ(ek.size(), kEncapsKeySize);
    EXPECT_TRUE(base::Is(CheckEncapsKey(ek), ErrInvalidEncapsKey));
    auto enc = EncapsulateWith(ek, m);
    EXPECT_FALSE(enc.ok());
    ++keys;
  }
  EXPECT_EQ(keys, 780);
}

TEST(MlKem768Vectors, CctvStrcmpAndUnluckySample) {
  HALVIK_REQUIRE_SHARED();
  // A re-encryption that differs from c only after a zero byte: a C-string compare accepts it.
  auto strcmp = cctvFields("ML-KEM-768-strcmp.txt");
  auto ss = Decapsulate(strcmp["dk"], strcmp["c"]);
  ASSERT_TRUE(ss.ok()) << ss.error().text();
  EXPECT_TRUE(sameBytes(ss->bytes(), strcmp["K"]));
  // A matrix seed whose sampling needs more than the first few SHAKE-128 blocks.
  auto u = cctvFields("ML-KEM-768-unluckysample.no-seed.txt");
  // Sampling discards 12-bit values of 3329 and above, so the amount of SHAKE output needed varies
  // with the seed. An implementation with too small a fixed budget would produce a wrong matrix
  // and fail here.
  expectEncapsDecaps(u["ek"], u["dk"], u["m"], u["c"], u["K"], "unlucky sample");
}

// SHAKE-128 over the empty input, read as one stream.
class ShakeStream {
 public:
  explicit ShakeStream(size_t total) : bytes_(total) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestFinalXOF finishes the context, so the complete output is squeezed in one call and
    // handed out in slices afterwards. The total must therefore be known in advance.
    EXPECT_TRUE(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr) == 1 &&
                EVP_DigestFinalXOF(ctx, bytes_.data(), bytes_.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  // Each call continues where the last one stopped. The calls together must not ask for more than
  // the total, and the spans stay valid only as long as the stream object.
  std::span<const uint8_t> next(size_t n) {
    auto s = std::span<const uint8_t>(bytes_).subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// Go's accumulated test: random seeds, messages and ciphertexts from one SHAKE-128 stream, every
// output absorbed into a second SHAKE-128, whose first 32 bytes the vector folder's README gives.
TEST(MlKem768Vectors, AccumulatedRandomVectors) {
  HALVIK_REQUIRE_SHARED();
  std::smatch found;
  std::string readme = testing::readShared("vectors/mlkem768/README.md");
  // The match results hold iterators into readme, so that string has to stay alive and unchanged
  // until found is read on the last line.
  ASSERT_TRUE(std::regex_search(readme, found, std::regex("100 iterations \\S+ `([0-9a-f]{64})`")));
  const int kIterations = 100;

  // Each round draws 64 + 32 + 1088 = 1184 bytes, which makes 118400 for 100 rounds.
  ShakeStream rng(kIterations * (2 * kSeedSize + kMessageSize + kCiphertextSize));
  EVP_MD_CTX* sink = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(sink, EVP_shake128(), nullptr), 1);
  for (int i = 0; i < kIterations; ++i) {
    // The order of draws is fixed: seed, message, random ciphertext. So is the order of
    // absorption: encapsulation key, ciphertext, secret, rejection secret. Swapping any of these
    // changes the final digest.
    auto seed = rng.next(2 * kSeedSize);
    KeyPair kp = keyFromSeed(Bytes(seed.begin(), seed.end()));
    EVP_DigestUpdate(sink, kp.encapsKey.data(), kp.encapsKey.size());
    // The stream returns a span of dynamic size; first<> turns it into the fixed-size one that the
    // message parameter needs.
    auto enc = EncapsulateWith(kp.encapsKey, rng.next(kMessageSize).first<kMessageSize>());
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EVP_DigestUpdate(sink, enc->ciphertext.data(), enc->ciphertext.size());
    EVP_DigestUpdate(sink, enc->sharedSecret.data(), enc->sharedSecret.size());
    auto ss = Decapsulate(kp.decapsKey.bytes(), enc->ciphertext);
    ASSERT_TRUE(ss.ok());
    EXPECT_TRUE(sameBytes(ss->bytes(), enc->sharedSecret.bytes())) << "iteration " << i;
    // Random bytes are practically certain not to be a valid ciphertext for this key, so this call
    // covers the rejection path, whose secret goes into the digest as well.
    auto rejected = Decapsulate(kp.decapsKey.bytes(), rng.next(kCiphertextSize));
    ASSERT_TRUE(rejected.ok());
    EVP_DigestUpdate(sink, rejected->data(), rejected->size());
  }
  Bytes digest(32);
  // The digest covers all rounds, so a mismatch tells that something differs but not in which
  // iteration.
  ASSERT_EQ(EVP_DigestFinalXOF(sink, digest.data(), digest.size()), 1);
  EVP_MD_CTX_free(sink);
  EXPECT_TRUE(sameBytes(digest, hex(found[1].str())));
}

TEST(MlKem768, RandomKeysRoundTrip) {
  auto a = GenerateKey(), b = GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(sameBytes(a->encapsKey, b->encapsKey));
  EXPECT_TRUE(CheckEncapsKey(a->encapsKey).ok());
  EXPECT_TRUE(CheckDecapsKey(a->decapsKey.bytes()).ok());
  // Two encapsulations to one key must differ, because each draws its own random message. Equal
  // ciphertexts would mean a repeated message and so a repeated secret.
  auto e1 = Encapsulate(a->encapsKey), e2 = Encapsulate(a->encapsKey);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_FALSE(sameBytes(e1->ciphertext, e2->ciphertext));
  for (const auto* e : {&*e1, &*e2}) {
    auto ss = Decapsulate(a->decapsKey.bytes(), e->ciphertext);
    ASSERT_TRUE(ss.ok());
    EXPECT_TRUE(sameBytes(ss->bytes(), e->sharedSecret.bytes()));
    auto other = Decapsulate(b->decapsKey.bytes(), e->ciphertext);  // the wrong key
    // Decapsulating with another key is no error; the mismatch shows only when the two secrets are
    // compared.
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(sameBytes(other->bytes(), e->sharedSecret.bytes()));
  }
}

// Changes to one part of a valid key or ciphertext, and what each must do.
TEST(MlKem768, AlteredInputs) {
  Seed d{}, z{};
  // Fixed, distinct seeds make each run work on the same bytes, so a failing case can be repeated.
  d[0] = 1, z[0] = 2;
  auto kp = GenerateKeyFromSeeds(d, z);
  ASSERT_TRUE(kp.ok());
  Message m{};
  m[31] = 3;
  auto enc = EncapsulateWith(kp->encapsKey, m);
  ASSERT_TRUE(enc.ok());
  const Bytes dk(kp->decapsKey.data(), kp->decapsKey.data() + kDecapsKeySize);
  const Bytes c(enc->ciphertext.begin(), enc->ciphertext.end());
  // Flipping a bit of c makes the re-encryption inside decapsulation disagree with its input, so
  // the result is the rejection secret of the given key.
  auto rejection = [&](const Bytes& key) {
    Bytes flipped = c;
    flipped[0] ^= 1;
    auto r = Decapsulate(key, flipped);
    EXPECT_TRUE(r.ok());
    return r.ok() ? Bytes(r->data(), r->data() + 32) : Bytes{};
  };

  enum Outcome { SameSecret, OtherSecret, Fails };
  struct Case {
    const char* name;
    size_t dkAt;  // byte of dk to flip (npos: none)
    size_t cAt;   // byte of c to flip (npos: none)
    Outcome want;
    base::Error sentinel;
  };
  // The largest size_t cannot be a real offset, so it can mark a side that is left unchanged.
  const size_t none = size_t(-1);
  // The ciphertext is c1 with 3 * 320 = 960 bytes, then c2 with 128, hence the edges at 959 and
  // 960. The decapsulation key is s-hat (1152 bytes), ek (1184), H(ek) (32) and z (32), 2400 in
  // total. Changing ek or its hash breaks their agreement and is detected; changing z leaves the
  // secret alone because c is intact.
  const Case cases[] = {
      {"unchanged", none, none, SameSecret, {}},
      {"first byte of c1", none, 0, OtherSecret, {}},
      {"last byte of c1", none, 959, OtherSecret, {}},
      {"first byte of c2", none, 960, OtherSecret, {}},
      {"last byte of c2", none, kCiphertextSize - 1, OtherSecret, {}},
      {"s-hat in dk (not covered by any check)", 100, none, OtherSecret, {}},
      {"z in dk (used only on rejection)", kDecapsKeySize - 1, none, SameSecret, {}},
      {"embedded ek", kEncapsKeyOffset + 5, none, Fails, ErrInvalidDecapsKey},
      {"embedded H(ek)", kEncapsKeyOffset + kEncapsKeySize, none, Fails, ErrInvalidDecapsKey},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    [&] {
      // Each case alters its own copies, so changes do not add up from one case to the next.
      Bytes key = dk, ct = c;
      if (tc.dkAt != none) key[tc.dkAt] ^= 0x10;
      if (tc.cAt != none) ct[tc.cAt] ^= 0x01;
      auto ss = Decapsulate(key, ct);
      if (tc.want == Fails) {
        ASSERT_FALSE(ss.ok());
        EXPECT_TRUE(base::Is(ss.error(), tc.sentinel)) << ss.error().text();
        return;
      }
      ASSERT_TRUE(ss.ok()) << ss.error().text();
      // sameBytes returns an assertion result, which has to be converted before the comparison;
      // the single line then covers both expected outcomes.
      EXPECT_EQ(tc.want == SameSecret, bool(sameBytes(ss->bytes(), enc->sharedSecret.bytes())));
    }();
  }
  // The rejection secret depends on z, so that it is unpredictable without the key.
  Bytes otherZ = dk;
  otherZ[kDecapsKeySize - 1] ^= 0x10;
  // Both calls use the same altered ciphertext and the same s-hat, so z is the one input that
  // differs. Equal results would mean that z does not enter the rejection secret.
  EXPECT_FALSE(sameBytes(rejection(dk), rejection(otherZ)));
}

TEST(MlKem768, LengthChecksNameTheInput) {
  // These buffers have correct lengths, and each case below passes one that is too long, too short
  // or empty.
  const Bytes ek(kEncapsKeySize), dk(kDecapsKeySize), c(kCiphertextSize);
  const Message m{};
  struct Case {
    const char* name;
    base::Error err;
    base::Error sentinel;
    const char* text;
  };
  // The calls run while the table is being built, and the loop then examines the stored errors.
  // The texts are matched in full, because they name the input at fault with its actual and
  // required size, such as 1184 + 1 = 1185 bytes against 1184.
  const Case cases[] = {
      {"empty ek", EncapsulateWith({}, m).error(), ErrInvalidEncapsKey,
       "mlkem768: invalid encapsulation key: 0 bytes, want 1184"},
      {"long ek", CheckEncapsKey(Bytes(kEncapsKeySize + 1)), ErrInvalidEncapsKey,
       "mlkem768: invalid encapsulation key: 1185 bytes, want 1184"},
      {"short dk", Decapsulate(Bytes(kDecapsKeySize - 1), c).error(), ErrInvalidDecapsKey,
       "mlkem768: invalid decapsulation key: 2399 bytes, want 2400"},
      {"short c", Decapsulate(dk, Bytes(kCiphertextSize - 1)).error(), ErrInvalidCiphertext,
       "mlkem768: invalid ciphertext: 1087 bytes, want 1088"},
      {"empty c", Decapsulate(dk, {}).error(), ErrInvalidCiphertext,
       "mlkem768: invalid ciphertext: 0 bytes, want 1088"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(base::Is(tc.err, tc.sentinel));
    EXPECT_EQ(tc.err.text(), tc.text);
  }
}

}  // namespace
}  // namespace halvik::tls::mlkem768
