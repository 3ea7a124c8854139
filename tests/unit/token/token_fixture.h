// Keys and credentials the token tests share: every key is made fresh by the issuing side.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "token/fields.h"
#include "token/issue.h"
#include "token/token.h"

namespace halvik::token::testing {

inline Instant At(int64_t unixSeconds) { return Instant(std::chrono::seconds(unixSeconds)); }

inline constexpr int64_t kExpiry = 2'000'000'000;

// The first endpoint fills every field shown here and the second just the address, so a round trip
// covers both set and absent fields.
inline Token SampleToken() {
  Token t;
  t.Serial = 7;
  t.Expiry = At(kExpiry);
  t.ServerKey = Bytes(32, 0x11);
  t.LogKey = Bytes(32, 0x22);
  t.Endpoints.push_back(Endpoint{.Addr = "203.0.113.5:443",
                                 .Transports = "udp, tcp,reality",
                                 .UDPPort = 8443,
                                 .RealityPub = Bytes(32, 0x33),
                                 .SNIs = {"a.example", "b.example"},
                                 .ShortID = Bytes{0xab, 0xcd}});
  Endpoint v6;
  v6.Addr = "[2001:db8::1]:443";
  t.Endpoints.push_back(v6);
  return t;
}

inline AccessKey SampleAccessKey() {
  AccessKey ak;
  ak.Token = SampleToken();
  ak.Sub = "family-plan";
  for (uint8_t i = 0; i < 16; ++i) ak.Secret.push_back(i);
  return ak;
}

// Unwraps a result or ends the test. ASSERT macros cannot be used in a function that returns a
// value, so it records the failure and then throws. This also lets it initialise members.
template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// The text of an error, or "" for none.
inline std::string TextOf(const base::Error& err) { return err ? err.text() : ""; }
// Lets a test compare success and failure in one line, with "" meaning that a value was returned.
template <class T>
std::string TextOf(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

// Each object generates new keys, so two instances do not share any.
struct Keys {
  SigningKey op = Must(NewSigningKey());
  KeyPair client = Must(NewKeyPair());
};

}  // namespace halvik::token::testing
