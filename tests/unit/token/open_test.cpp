/*
 * Checks opening a token: which faults are refused, in which order, and with which text. A token
 * is a version byte, an ephemeral public key and a sealed part holding the body and its signature.
 * The key that must have signed it is the operator's, or, when the token carries a cert, the
 * directory key that the operator signed in that cert. Tokens are issued with the fixture's keys,
 * then altered or opened with other keys or times. Two further tests build certs and tokens from
 * the primitives to fix the signed labels and the layout.
 */
#include "token/open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "token/cipher.h"
#include "token/errors.h"
#include "token/fields.h"
#include "token/issue.h"
#include "token/verify.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::At;
using testing::kExpiry;
using testing::Must;
using testing::TextOf;

// The test framework constructs a new fixture for each test, so every test has its own operator
// and client keys.
class OpenTest : public ::testing::Test {
 protected:
  testing::Keys keys;
  Bytes issue(const Token& t) { return Must(IssueToken(t, keys.client.Public, keys.op)); }
  // Without a time the expiry checks are left out, so tests about other faults do not depend on
  // the clock.
  base::Result<Token> open(ByteView raw, Instant now = kNoTime) {
    return Open(raw, keys.client.Private, keys.op.Public, now);
  }
};

TEST_F(OpenTest, OpensWhatWasIssuedToThisClient) {
  const Token t = testing::SampleToken();
  const Bytes raw = issue(t);
  EXPECT_EQ(raw[0], 1);
  // One second before the expiry is the last moment at which the token opens.
  auto got = open(raw, At(kExpiry - 1));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, t);
}

TEST_F(OpenTest, RefusesMalformedTokensInOrder) {
  const Bytes good = issue(testing::SampleToken());
  const KeyPair other = Must(NewKeyPair());
  const SigningKey stranger = Must(NewSigningKey());
  auto withByte = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Toggling a bit always gives a different byte, whatever the random keys produced; writing a
  // fixed value could by chance leave the token intact.
  auto flipped = [&](size_t at) { return withByte(at, good[at] ^ 0x01); };
  const std::string damaged = "token: not for this client, or damaged";

  // The smallest sizes add up to 1 + 32 + 64 + 16 = 113 bytes for version, ephemeral key,
  // signature and tag, so 112 is one short, and 2901 is one over the limit. Size comes before
  // version, as the third row shows. Offset 1 lies in the ephemeral key, 60 in the ciphertext
  // after byte 33, and the last byte in the tag. A wrong operator key shows up only after
  // decryption, hence its different error.
  const struct {
    const char* name;
    Bytes raw;
    Bytes clientPriv;
    Bytes operatorKey;
    std::string err;
  } cases[] = {
      {"112 bytes", Bytes(112, 1), {}, {}, damaged},
      {"2,901 bytes", Bytes(2901, 1), {}, {}, damaged},
      {"112 bytes of another version: size first", Bytes(112, 2), {}, {}, damaged},
      {"version 2", withByte(0, 2), {}, {}, "token: version 2 is not supported"},
      {"version 0", withByte(0, 0), {}, {}, "token: version 0 is not supported"},
      {"operator key of 31 bytes", good, {}, Bytes(31, 0), "token: operator key must be 32 bytes"},
      {"client key of 31 bytes", good, Bytes(31, 7), {}, "x25519: bad scalar length: 31, expected 32"},
      {"another client's key", good, Bytes(other.Private.begin(), other.Private.end()), {}, damaged},
      {"ephemeral key changed", flipped(1), {}, {}, damaged},
      {"ciphertext changed", flipped(60), {}, {}, damaged},
      {"tag changed", flipped(good.size() - 1), {}, {}, damaged},
      {"another operator", good, {}, Bytes(stranger.Public.begin(), stranger.Public.end()),
       "token: bad signature"},
  };
  for (const auto& c : cases) {
    // An empty key in a row stands for the fixture's own key, so an empty key cannot itself be
    // tested through this table.
    Bytes priv = c.clientPriv.empty() ? Bytes(keys.client.Private.begin(), keys.client.Private.end()) : c.clientPriv;
    Bytes op = c.operatorKey.empty() ? Bytes(keys.op.Public.begin(), keys.op.Public.end()) : c.operatorKey;
    EXPECT_EQ(TextOf(Open(c.raw, priv, op, kNoTime)), c.err) << c.name;
  }
}

TEST_F(OpenTest, BodyErrorsComeAfterTheSignature) {
  Bytes body = encodeBody(testing::SampleToken());
  // A log key of 5 bytes makes the body invalid. It is sealed directly from the encoded bytes, as
  // a Token put through the issuing call would be encoded afresh.
  appendField(body, field::kLogKey, Bytes(5, 0));
  const Bytes raw = Must(sealToken(body, keys.client.Public, keys.op));
  EXPECT_EQ(TextOf(open(raw)), "token: log key must be 32 bytes");

  const SigningKey stranger = Must(NewSigningKey());
  // The same faulty body under a foreign signature must report the signature: a body is not judged
  // before its signer is known.
  const Bytes forged = Must(sealToken(body, keys.client.Public, stranger));
  EXPECT_EQ(TextOf(open(forged)), "token: bad signature");
}

TEST_F(OpenTest, ExpiryIsCheckedOnlyWithATime) {
  Token t = testing::SampleToken();
  const Bytes raw = issue(t);
  EXPECT_EQ(TextOf(open(raw, At(kExpiry - 1))), "");
  // The expiry second itself already counts as expired.
  EXPECT_EQ(TextOf(open(raw, At(kExpiry))), "token: expired");
  EXPECT_EQ(TextOf(open(raw, At(kExpiry + 3600))), "token: expired");
  EXPECT_EQ(TextOf(open(raw, kNoTime)), "");

  t.Expiry = Instant{};  // written without an expiry field
  const Bytes noExpiry = issue(t);
  EXPECT_EQ(TextOf(open(noExpiry, kNoTime)), "");
  // A missing expiry does not mean unlimited: with any present-day time such a token is expired.
  EXPECT_EQ(TextOf(open(noExpiry, NowSeconds())), "token: expired");
}

// Signing a token through a directory key that the operator vouches for.
class DirectoryTest : public OpenTest {
 protected:
  // Earlier than the token's own expiry of 2,000,000,000, so there are times at which the cert has
  // run out and the token has not.
  static constexpr int64_t kCertExpiry = 1'800'000'000;
  SigningKey directory = Must(NewSigningKey());
  // Needs the operator key from the base class and the directory key above, so it must stay
  // declared after the latter: members are initialised in declaration order.
  Bytes cert = Must(IssueCert(directory.Public, At(kCertExpiry), keys.op));

  Token withCert(const Bytes& c) {
    Token t = testing::SampleToken();
    t.Cert = c;
    return t;
  }
};

TEST_F(DirectoryTest, AcceptsATokenSignedByAVouchedDirectory) {
  // The directory signs the token, but the opener is still given just the operator's key and
  // reaches the directory key through the cert.
  const Bytes raw = Must(IssueToken(withCert(cert), keys.client.Public, directory));
  auto got = open(raw, At(kCertExpiry - 1));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Cert, cert);

  auto dc = OpenCert(cert, keys.op.Public, kNoTime);
  ASSERT_TRUE(dc.ok()) << dc.error().text();
  EXPECT_EQ(dc->Key, directory.Public);
  EXPECT_EQ(dc->Expiry, At(kCertExpiry));
}

TEST_F(DirectoryTest, CertExpiryIsEnforcedOnlyWithATime) {
  const Bytes raw = Must(IssueToken(withCert(cert), keys.client.Public, directory));
  // At this time the token has 200,000,000 seconds left, so the error can only come from the cert.
  EXPECT_EQ(TextOf(open(raw, At(kCertExpiry))), "token: directory cert expired");
  EXPECT_EQ(TextOf(open(raw, kNoTime)), "");
}

TEST_F(DirectoryTest, RefusesCertsAndSignersTheOperatorDidNotVouchFor) {
  const SigningKey stranger = Must(NewSigningKey());
  // It names the right directory key, so the signature is its one fault.
  const Bytes strangerCert = Must(IssueCert(directory.Public, At(kCertExpiry), stranger));
  const std::string notSigned = "token: directory cert not signed by the operator";
  // Issuing does not examine the cert, so bad ones reach the opener. The third row matters most:
  // once a token carries a cert, the directory key replaces the operator's, and even the
  // operator's own signature is refused. 63 bytes is one short of a signature.
  const struct {
    const char* name;
    Bytes cert;
    const SigningKey* signer;
    std::string err;
  } cases[] = {
      {"cert by another key", strangerCert, &directory, notSigned},
      {"cert shorter than a signature", Bytes(63, 0), &directory, notSigned},
      {"token signed by the operator, not the directory", cert, &keys.op, "token: bad signature"},
      {"token signed by a stranger", cert, &stranger, "token: bad signature"},
  };
  for (const auto& c : cases) {
    const Bytes raw = Must(IssueToken(withCert(c.cert), keys.client.Public, *c.signer));
    EXPECT_EQ(TextOf(open(raw)), c.err) << c.name;
  }
}

// Certs with unusual bodies, signed with the label written out here byte by byte.
TEST_F(DirectoryTest, CertBodiesMustNameAKeyAndAnExpiry) {
  const std::string label("halvik directory cert v1\0", 25);
  // A cert is its body followed by a signature over label and body; the label is not part of the
  // cert.
  auto signedCert = [&](const Bytes& body, std::string_view lbl) {
    Bytes msg(lbl.begin(), lbl.end());
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes out = body;
    Bytes sig = Must(ed25519Sign(keys.op.Private, msg));
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  };
  // Leaving the expiry out and writing it as 0 are different bytes, and both must be refused.
  auto certBody = [&](size_t keySize, std::optional<uint64_t> expiry) {
    Bytes b;
    appendField(b, cert_field::kKey, Bytes(keySize, 9));
    if (expiry) appendUintField(b, cert_field::kExpiry, *expiry);
    return b;
  };
  const std::string notSigned = "token: directory cert not signed by the operator";
  // A correctly signed cert with a bad body gets the same text as one with a bad signature. The
  // truncated row claims 40 key bytes and supplies one.
  const struct {
    const char* name;
    Bytes cert;
    Bytes operatorKey;
    std::string err;
  } cases[] = {
      {"good", signedCert(certBody(32, 5), label), {}, ""},
      {"expiry 2^40", signedCert(certBody(32, uint64_t{1} << 40), label), {}, ""},
      {"label without its zero byte", signedCert(certBody(32, 5), label.substr(0, 24)), {}, notSigned},
      {"key of 31 bytes", signedCert(certBody(31, 5), label), {}, notSigned},
      {"no expiry", signedCert(certBody(32, std::nullopt), label), {}, notSigned},
      {"expiry 0", signedCert(certBody(32, 0), label), {}, notSigned},
      {"expiry above 2^40", signedCert(certBody(32, (uint64_t{1} << 40) + 1), label), {}, notSigned},
      {"truncated body", signedCert(Bytes{cert_field::kKey, 40, 1}, label), {}, notSigned},
      {"operator key of 31 bytes", signedCert(certBody(32, 5), label), Bytes(31, 0), notSigned},
      {"expired at 2", signedCert(certBody(32, 2), label), {}, "token: directory cert expired"},
  };
  for (const auto& c : cases) {
    Bytes op = c.operatorKey.empty() ? Bytes(keys.op.Public.begin(), keys.op.Public.end()) : c.operatorKey;
    // Time 2 lies before the expiry of 5 in the good rows and exactly on the expiry of the last
    // row.
    EXPECT_EQ(TextOf(OpenCert(c.cert, op, At(2))), c.err) << c.name;
  }
}

// A token made here from the primitives, with the token label written out byte by byte: the
// format is fixed by what a peer must speak, not by this library's constants.
TEST_F(OpenTest, TokenFormatMatchesItsDescription) {
  const std::string label("halvik token v1\0", 16);
  const Bytes body = encodeBody(testing::SampleToken());
  const KeyPair eph = Must(NewKeyPair());
  auto build = [&](std::string_view lbl, uint8_t ad) {
    Bytes msg(lbl.begin(), lbl.end());
    // The client's public key is signed but not sent, which ties the signature to one client: the
    // same body and signature sealed anew for another client would not verify.
    msg.insert(msg.end(), keys.client.Public.begin(), keys.client.Public.end());
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes plain = body;
    Bytes sig = Must(ed25519Sign(keys.op.Private, msg));
    plain.insert(plain.end(), sig.begin(), sig.end());
    // The issuer's view: its ephemeral private key against the client's public key.
    Aead aead = Must(cipherFor(eph.Private, keys.client.Public, eph.Public, keys.client.Public));
    // The nonce is all zeros and is not carried in the token, so the opener has to use the same
    // one.
    Bytes sealed = Must(aead.seal(Nonce{}, plain, Bytes{ad}));
    Bytes raw(1 + eph.Public.size() + sealed.size());
    raw[0] = 1;
    std::copy(eph.Public.begin(), eph.Public.end(), raw.begin() + 1);
    std::copy(sealed.begin(), sealed.end(), raw.begin() + 1 + eph.Public.size());
    return raw;
  };
  EXPECT_EQ(TextOf(open(build(label, 1))), "");
  EXPECT_EQ(TextOf(open(build(label.substr(0, 15), 1))), "token: bad signature");
  // The associated data must equal the version byte. Byte 0 of the token is still 1 here, so the
  // version check passes and decryption fails.
  EXPECT_EQ(TextOf(open(build(label, 0))), "token: not for this client, or damaged");
}

}  // namespace
}  // namespace halvik::token
