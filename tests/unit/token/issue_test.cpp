/*
 * Checks what the issuing side refuses, how large a token may get, and the byte layout of an
 * access key. Most tests change one property of the shared sample and compare the error text, so
 * each refusal has one cause. The size test issues a token at the limit, opens it again and then
 * adds one byte. The last test builds an access key without the issuing function and passes it to
 * the opening one, which keeps both sides from drifting away from the format together.
 */
#include "token/issue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/base64url.h"
#include "token/access.h"
#include "token/open.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::At;
using testing::Must;
using testing::TextOf;

TEST(Issue, RefusesWhatAClientWouldRefuse) {
  testing::Keys keys;
  const Key32 tableKey{};
  // Each row gets its own copy of the sample with a single change, so the error can be traced to
  // that change.
  auto tokenWith = [](auto change) {
    Token t = testing::SampleToken();
    change(t);
    return t;
  };
  const struct {
    const char* name;
    Token token;
    std::string err;
  } cases[] = {
      {"serial 0", tokenWith([](Token& t) { t.Serial = 0; }), "token: serial must be above 0"},
      {"no endpoints", tokenWith([](Token& t) { t.Endpoints.clear(); }), "token: no endpoints"},
      {"expiry beyond 2^40", tokenWith([](Token& t) { t.Expiry = At((int64_t{1} << 40) + 1); }),
       "token: bad expiry"},
      {"expiry before 1970", tokenWith([](Token& t) { t.Expiry = At(-1); }), "token: bad expiry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(IssueToken(c.token, keys.client.Public, keys.op)), c.err) << c.name;
    AccessKey ak = testing::SampleAccessKey();
    ak.Token = c.token;
    // The same bad token inside an access key must fail too, but the wording is left open here.
    EXPECT_NE(TextOf(IssueAccessKey(ak, keys.op, 1, tableKey)), "") << c.name;
  }
  // 40 addresses of 80 bytes are 3200 bytes before any framing, well over 2900. The exact total
  // depends on the encoding, so the matcher checks just the two ends of the message.
  Endpoint big;
  big.Addr = std::string(80, 'h');
  const Token tooLarge = tokenWith([&](Token& t) { t.Endpoints.assign(40, big); });
  EXPECT_THAT(TextOf(IssueToken(tooLarge, keys.client.Public, keys.op)),
              ::testing::AllOf(::testing::StartsWith("token: "), ::testing::EndsWith(" bytes, at most 2900")));
  AccessKey shortSecret = testing::SampleAccessKey();
  // The sample secret has 16 bytes, so 15 is one short of a length that is accepted.
  shortSecret.Secret.resize(15);
  EXPECT_EQ(TextOf(IssueAccessKey(shortSecret, keys.op, 1, tableKey)),
            "token: access key without a subscription");
}

TEST(Issue, LargestTokenStillOpens) {
  testing::Keys keys;
  Token t = testing::SampleToken();
  Endpoint grown;
  grown.Addr = "x";
  t.Endpoints.push_back(grown);
  // Measured with a one-byte address, so the rest can be computed. If this gave 500, the append
  // below would add 2398 bytes and the two grown lengths one byte each: 500 + 2398 + 2 = 2900. The
  // address stays below 16384 bytes, so neither length needs a third byte.
  const size_t small = Must(IssueToken(t, keys.client.Public, keys.op)).size();
  // Growing the address past 127 bytes adds a byte to its length and to the endpoint's.
  t.Endpoints.back().Addr.append(kMaxTokenSize - small - 2, 'x');
  const Bytes raw = Must(IssueToken(t, keys.client.Public, keys.op));
  EXPECT_EQ(raw.size(), kMaxTokenSize);
  EXPECT_EQ(TextOf(Open(raw, keys.client.Private, keys.op.Public, kNoTime)), "");
  // Both lengths already take two bytes, so one more character makes the token exactly one byte
  // longer.
  t.Endpoints.back().Addr.push_back('x');
  EXPECT_EQ(TextOf(IssueToken(t, keys.client.Public, keys.op)), "token: 2901 bytes, at most 2900");
}

TEST(Issue, CertExpiryMustBeWithinRange) {
  testing::Keys keys;
  const Key32 dir = Must(NewSigningKey()).Public;
  // Zero is refused and 2^40 is the last value accepted. A token may be issued without an expiry,
  // a cert may not.
  EXPECT_NE(TextOf(IssueCert(dir, At(0), keys.op)), "");
  EXPECT_NE(TextOf(IssueCert(dir, At((int64_t{1} << 40) + 1), keys.op)), "");
  EXPECT_EQ(TextOf(IssueCert(dir, At(int64_t{1} << 40), keys.op)), "");
}

// An access key made here from the primitives, label written out byte by byte.
TEST(Issue, AccessKeyFormatMatchesItsDescription) {
  testing::Keys keys;
  const Key32 tableKey = Must(NewKeyPair()).Private;
  const AccessKeyTable table{{1, tableKey}};
  // The length of 21 counts the closing zero byte, which a string built from the bare literal
  // would lose.
  const std::string label("halvik access key v1\0", 21);
  const Bytes body = encodeAccessBody(testing::SampleAccessKey());
  // The signature covers label and body, yet the label itself is not sent: the opener has to
  // supply it. The header goes in clear and is bound to the ciphertext as associated data.
  auto build = [&](std::string_view lbl) {
    Bytes msg(lbl.begin(), lbl.end());
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes plain = body;
    Bytes sig = Must(ed25519Sign(keys.op.Private, msg));
    plain.insert(plain.end(), sig.begin(), sig.end());
    const Nonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const Bytes header{'A', 1};
    Bytes sealed = Must(Aead(tableKey).seal(nonce, plain, header));
    Bytes raw(header.size() + nonce.size() + sealed.size());
    std::copy(header.begin(), header.end(), raw.begin());
    // Header 2 bytes, nonce 12 bytes, so the sealed part starts at 14.
    std::copy(nonce.begin(), nonce.end(), raw.begin() + 2);
    std::copy(sealed.begin(), sealed.end(), raw.begin() + 14);
    return base::EncodeBase64URL(raw);
  };
  EXPECT_EQ(TextOf(OpenAccess(build(label), keys.op.Public, kNoTime, table)), "");
  // A label one byte short changes the signed message and nothing else. Decryption still succeeds
  // and the signature check is what fails.
  EXPECT_EQ(TextOf(OpenAccess(build(label.substr(0, 20)), keys.op.Public, kNoTime, table)),
            "token: bad signature");
}

}  // namespace
}  // namespace halvik::token
