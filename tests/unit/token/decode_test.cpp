/*
 * Checks that a token body decodes to the fields written into it and that broken bodies are
 * refused with a fixed message. Bodies are built by appending fields: body starts from a valid set
 * and lets a callback add more, raw starts from nothing, and endpointBody builds the value nested
 * in an endpoint field. A later serial, expiry or key replaces the earlier one, so appending a bad
 * field to a valid body brings in that one fault. Where a required field must be absent, raw is
 * needed, since appending cannot remove one.
 */
#include "token/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "token/fields.h"
#include "unit/token/token_fixture.h"

namespace halvik::token {
namespace {

using testing::TextOf;
namespace ef = endpoint_field;

// Starts with an address, which an endpoint must have, so a case that adds a bad field fails for
// that field.
Bytes endpointBody(const std::function<void(Bytes&)>& extra = {}) {
  Bytes ep;
  appendField(ep, ef::kAddr, std::string_view("198.51.100.1:443"));
  if (extra) extra(ep);
  return ep;
}

// A valid body; extra adds fields at the end (a later field of the same type wins).
Bytes body(const std::function<void(Bytes&)>& extra = {}) {
  Bytes b;
  appendUintField(b, field::kSerial, 3);
  appendUintField(b, field::kExpiry, 1'900'000'000);
  appendField(b, field::kServerKey, Bytes(32, 1));
  appendField(b, field::kEndpoint, endpointBody());
  // Runs last, so its fields win over the defaults. An endpoint is the exception: it is added to
  // the list and becomes the second one.
  if (extra) extra(b);
  return b;
}

// A body built from scratch, without the valid defaults.
Bytes raw(const std::function<void(Bytes&)>& build) {
  Bytes b;
  build(b);
  return b;
}

TEST(Decode, ReadsWhatTheIssuerWrites) {
  // A round trip: each field the encoder writes for the sample must come back equal.
  const Token t = testing::SampleToken();
  auto got = decode(encodeBody(t));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, t);
}

TEST(Decode, SkipsUnknownFieldsAndKeepsTheLastOfRepeatedOnes) {
  auto t = decode(body([](Bytes& b) {
    // Field number 9 is unknown both here and inside the endpoint. It must be stepped over by its
    // length without an error, so that fields after it are still read.
    appendField(b, 9, std::string_view("future"));
    appendUintField(b, field::kSerial, 42);
    appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) {
      appendField(ep, 9, std::string_view("future"));
      // Repeated names are collected in order, whereas a repeated serial keeps just the last
      // value.
      appendField(ep, ef::kSNI, std::string_view("one.example"));
      appendField(ep, ef::kSNI, std::string_view("two.example"));
      // The largest port accepted; 65536 is refused below.
      appendUintField(ep, ef::kUDPPort, 65535);
    }));
  }));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->Serial, 42u);
  // The default endpoint comes first, so the one added here is at index 1.
  ASSERT_EQ(t->Endpoints.size(), 2u);
  EXPECT_EQ(t->Endpoints[1].SNIs, (std::vector<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(t->Endpoints[1].UDPPort, 65535);
  EXPECT_FALSE(t->LogKey.has_value());
  EXPECT_FALSE(t->Cert.has_value());
}

TEST(Decode, NoExpiryFieldMeans1970) {
  auto t = decode(raw([](Bytes& b) {
    appendUintField(b, field::kSerial, 1);
    appendField(b, field::kServerKey, Bytes(32, 1));
    appendField(b, field::kEndpoint, endpointBody());
  }));
  ASSERT_TRUE(t.ok()) << t.error().text();
  // A missing expiry is no decoding error. It leaves the time at zero, and decode takes no clock
  // to compare it with.
  EXPECT_EQ(t->Expiry.time_since_epoch().count(), 0);
}

TEST(Decode, RefusesBrokenBodiesWithTheFirstApplicableMessage) {
  const struct {
    const char* name;
    Bytes body;
    std::string err;
  } cases[] = {
      {"no serial", raw([](Bytes& b) {
         // A missing serial gives the same message as an explicit 0.
         appendField(b, field::kServerKey, Bytes(32, 1));
         appendField(b, field::kEndpoint, endpointBody());
       }), "token: serial must be above 0"},
      {"serial 0 before a bad server key", raw([](Bytes& b) {
         // Two faults at once: serial 0 and a 31-byte server key. The serial's message must win.
         appendUintField(b, field::kSerial, 0);
         appendField(b, field::kServerKey, Bytes(31, 1));
       }), "token: serial must be above 0"},
      {"empty serial", body([](Bytes& b) { appendField(b, field::kSerial, Bytes{}); }), "token: bad number"},
      {"serial with a trailing byte", body([](Bytes& b) { appendField(b, field::kSerial, Bytes{1, 0}); }),
       "token: bad number"},
      {"expiry 2^40 is the last allowed", body([](Bytes& b) {
         // 2^40 is 1,099,511,627,776; the limit itself is accepted, and the next case is one above
         // it.
         appendUintField(b, field::kExpiry, uint64_t{1} << 40);
       }), ""},
      {"expiry above 2^40", body([](Bytes& b) {
         appendUintField(b, field::kExpiry, (uint64_t{1} << 40) + 1);
       }), "token: bad expiry"},
      {"server key of 31 bytes", body([](Bytes& b) { appendField(b, field::kServerKey, Bytes(31, 1)); }),
       "token: server key must be 32 bytes"},
      {"log key of 16 bytes", body([](Bytes& b) { appendField(b, field::kLogKey, Bytes(16, 1)); }),
       "token: log key must be 32 bytes"},
      {"no endpoints", raw([](Bytes& b) {
         appendUintField(b, field::kSerial, 1);
         appendField(b, field::kServerKey, Bytes(32, 1));
       }), "token: no endpoints"},
      {"endpoint without an address", body([](Bytes& b) {
         // The inner raw builds an endpoint with a port and no address, which endpointBody cannot
         // do.
         appendField(b, field::kEndpoint, raw([](Bytes& ep) { appendUintField(ep, ef::kUDPPort, 53); }));
       }), "token: endpoint without an address"},
      {"Reality key of 33 bytes", body([](Bytes& b) {
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) {
           appendField(ep, ef::kRealityPub, Bytes(33, 1));
         }));
       }), "token: Reality key must be 32 bytes"},
      {"short ID of 9 bytes", body([](Bytes& b) {
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) {
           appendField(ep, ef::kShortID, Bytes(9, 1));
         }));
       }), "token: short ID is at most 8 bytes"},
      {"UDP port 65536", body([](Bytes& b) {
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) { appendUintField(ep, ef::kUDPPort, 65536); }));
       }), "token: bad UDP port"},
      {"UDP port with the sign bit set", body([](Bytes& b) {
         // 2^63 would turn negative in a signed 64-bit integer and slip under a plain upper limit,
         // so it must be refused as out of range too.
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) {
           appendUintField(ep, ef::kUDPPort, uint64_t{1} << 63);
         }));
       }), "token: bad UDP port"},
      {"bad UDP port number", body([](Bytes& b) {
         // A number with no bytes is malformed, so the message differs from that for a port out of
         // range.
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) { appendField(ep, ef::kUDPPort, Bytes{}); }));
       }), "token: bad number"},
      {"one endpoint is checked before the next", body([](Bytes& b) {
         // The first added endpoint has an overlong short ID and the second lacks an address.
         // Getting the first one's message shows that an endpoint is fully checked before the next
         // is reached.
         appendField(b, field::kEndpoint, endpointBody([](Bytes& ep) { appendField(ep, ef::kShortID, Bytes(9, 1)); }));
         appendField(b, field::kEndpoint, raw([](Bytes& ep) { appendField(ep, ef::kSNI, std::string_view("x")); }));
       }), "token: short ID is at most 8 bytes"},
      {"endpoint field runs past its value", body([](Bytes& b) {
         // The field is its number, a length and the value. Here the length says 5 and one byte
         // follows.
         appendField(b, field::kEndpoint, Bytes{ef::kAddr, 5, 'a'});
       }), "token: truncated field"},
      {"body field runs past the end", body([](Bytes& b) {
         // 32 is the right length for a log key, but one byte follows it, so the fault is the
         // truncation and not the key's size.
         b.push_back(field::kLogKey);
         b.push_back(32);
         b.push_back(0);
       }), "token: truncated field"},
  };
  // An empty expected text means that the body must decode, as for the expiry of exactly 2^40.
  for (const auto& c : cases) EXPECT_EQ(TextOf(decode(c.body)), c.err) << c.name;
}

}  // namespace
}  // namespace halvik::token
