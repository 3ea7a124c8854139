/*
 * Checks which access key texts open, and that those refused give the expected message. The
 * fixture holds an operator key and a table with the single entry 1, both used for issuing and for
 * opening. Whole access keys go through issue, while seal takes an encoded body, so a faulty body
 * can still be properly signed and sealed. The tests then call open and compare the error text,
 * where an empty text means success.
 */
#include "token/access.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64url.h"
#include "token/builtin.h"
#include "token/fields.h"
#include "token/issue.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::At;
using testing::kExpiry;
using testing::Must;
using testing::TextOf;

class AccessTest : public ::testing::Test {
 protected:
  testing::Keys keys;
  Key32 tableKey = Must(NewKeyPair()).Private;  // any 32 random bytes
  // Members are initialised in the order they are declared, so tableKey must stay above table.
  AccessKeyTable table{{1, tableKey}};

  // number changes only the entry named in the text; the sealing key is still tableKey.
  std::string issue(const AccessKey& ak, uint8_t number = 1) {
    return Must(IssueAccessKey(ak, keys.op, number, tableKey));
  }
  std::string seal(const Bytes& body) { return Must(sealAccessKey(body, keys.op, 1, tableKey)); }
  // By default no time is given, which leaves out the expiry check, so the refusal tests meet only
  // the other checks.
  base::Result<AccessKey> open(std::string_view text, Instant now = kNoTime) {
    return OpenAccess(text, keys.op.Public, now, table);
  }
};

TEST_F(AccessTest, PastedFormsOpenLikeTheBareText) {
  const AccessKey ak = testing::SampleAccessKey();
  const std::string bare = issue(ak);
  const std::string forms[] = {
      bare,
      "halvik://sub/" + bare,
      "  \t" + bare + "\r\n",
      bare + "==",
      " halvik://sub/" + bare + "=\n",
  };
  for (const std::string& text : forms) {
    // Opens at the last second before expiry, so each form passes with the expiry check switched
    // on.
    auto got = open(text, At(kExpiry - 1));
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    EXPECT_EQ(*got, ak) << text;
  }
}

TEST_F(AccessTest, RefusesMalformedAccessKeysInOrder) {
  const std::string damaged = "token: not for this client, or damaged";
  const AccessKey ak = testing::SampleAccessKey();
  // The text is decoded to raw bytes so that a case can change one of them and encode the result
  // again.
  const Bytes good = Must(base::DecodeBase64URL(issue(ak)));
  auto text = [](const Bytes& raw) { return base::EncodeBase64URL(raw); };
  auto withByte = [&](size_t at, uint8_t v) {
    // Works on a copy, so one case's damage does not carry over to the next.
    Bytes b = good;
    b[at] = v;
    return text(b);
  };
  // One byte below the minimum: the sample's secret has 16 bytes, so 15 remain.
  AccessKey shortSecret = ak;
  shortSecret.Secret.pop_back();
  Bytes shortSecretBody = encodeAccessBody(shortSecret);
  AccessKey noSub = ak;
  noSub.Sub.clear();
  const SigningKey stranger = Must(NewSigningKey());
  const Key32 otherTableKey = Must(NewKeyPair()).Private;

  const struct {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"not base64url", "halvik://sub/not*base64", damaged},
      {"the prefix alone", "halvik://sub/", damaged},
      {"93 bytes", text(Bytes(93, 65)), damaged},
      {"2,901 bytes", text(Bytes(2901, 65)), damaged},
      {"version 66", withByte(0, 66), "token: access key version 66 is not supported"},
      {"key number 2", withByte(1, 2), "token: access key from a newer app; update the app"},
      {"key number 2 before the operator key", Must(IssueAccessKey(ak, keys.op, 2, tableKey)),
       "token: access key from a newer app; update the app"},
      {"nonce changed", withByte(5, good[5] ^ 1), damaged},
      {"ciphertext changed", withByte(40, good[40] ^ 1), damaged},
      {"sealed under another table key", Must(IssueAccessKey(ak, keys.op, 1, otherTableKey)), damaged},
      {"signed by a stranger", Must(IssueAccessKey(ak, stranger, 1, tableKey)), "token: bad signature"},
      {"secret of 15 bytes", seal(shortSecretBody), "token: access key without a subscription"},
      {"no subscription name", seal(encodeAccessBody(noSub)), "token: access key without a subscription"},
      {"no subscription at all", seal(encodeBody(ak.Token)), "token: access key without a subscription"},
      {"body without endpoints", seal([&] {
         // Secret and subscription stay intact, so the refusal comes from the token's own checks.
         AccessKey bad = ak;
         bad.Token.Endpoints.clear();
         return encodeAccessBody(bad);
       }()), "token: no endpoints"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(open(c.text)), c.err) << c.name;

  // The text is good here; the operator key of 31 bytes is what is refused.
  EXPECT_EQ(TextOf(OpenAccess(issue(ak), Bytes(31, 0), kNoTime, table)),
            "token: operator key must be 32 bytes");
}

TEST_F(AccessTest, ExpiryIsCheckedOnlyWithATime) {
  const std::string text = issue(testing::SampleAccessKey());
  EXPECT_EQ(TextOf(open(text, At(kExpiry - 1))), "");
  // Expiry is exclusive: the key still opens at kExpiry - 1 and no longer at kExpiry itself.
  EXPECT_EQ(TextOf(open(text, At(kExpiry))), "token: expired");
  EXPECT_EQ(TextOf(open(text, kNoTime)), "");
}

TEST_F(AccessTest, DirectoryCertExpiryIsNotChecked) {
  const SigningKey directory = Must(NewSigningKey());
  AccessKey ak = testing::SampleAccessKey();
  // The operator certifies the directory's key, and the directory signs the access key. The
  // certificate ends at At(100), yet opening at kExpiry - 1 succeeds.
  ak.Token.Cert = Must(IssueCert(directory.Public, At(100), keys.op));
  const std::string text = Must(IssueAccessKey(ak, directory, 1, tableKey));
  EXPECT_EQ(TextOf(open(text, At(kExpiry - 1))), "");

  // With a certificate in the token, the signature must come from the certified key. Even the
  // operator's own signature is then refused.
  const std::string byOperator = Must(IssueAccessKey(ak, keys.op, 1, tableKey));
  EXPECT_EQ(TextOf(open(byOperator, At(kExpiry - 1))), "token: bad signature");
}

TEST_F(AccessTest, SecretOfSixteenBytesIsEnough) {
  AccessKey ak = testing::SampleAccessKey();
  // Pins the sample to the exact minimum; a longer secret would let this test pass without
  // touching the limit.
  ASSERT_EQ(ak.Secret.size(), 16u);
  EXPECT_EQ(TextOf(open(seal(encodeAccessBody(ak)))), "");
}

TEST(BuiltinAccessTable, HoldsExactlyEntryOne) {
  const AccessKeyTable& table = BuiltinAccessTable();
  EXPECT_NE(table.find(1), nullptr);
  // 0 and 255 are the ends of the one-byte number range, and 2 is the first number after the
  // built-in entry.
  for (int n : {0, 2, 65, 255}) EXPECT_EQ(table.find(static_cast<uint8_t>(n)), nullptr) << n;
}

}  // namespace
}  // namespace halvik::token
