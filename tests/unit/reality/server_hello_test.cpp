// Reading and parsing the ClientHello on the server side.
#include "transport/reality_server_hello.h"

#include <gtest/gtest.h>

#include "unit/reality/hello_records.h"

namespace halvik::transport {
namespace {

using testing::ChromeHello;
using testing::Records;

TEST(RealityHelloScan, AssemblesTheHelloFromItsRecords) {
  tls::ClientHello hello = ChromeHello();
  std::vector<uint8_t> raw(hello.raw().begin(), hello.raw().end());
  // The hello in one record, in several, and with its 4-byte header split over two records.
  struct Split {
    size_t fragment, first;
  };
  for (Split split : {Split{16384, 0}, Split{1000, 0}, Split{200, 0}, Split{16384, 3}}) {
    // Plain variables: clang 14's lambdas cannot capture structured bindings.
    const size_t fragment = split.fragment, first = split.first;
    SCOPED_TRACE(::testing::Message() << fragment << "/" << first);
    [&] {
      std::vector<uint8_t> wire = Records(raw, fragment, first);
      // Fed as it arrives, the scan asks for exactly the end of the next record each time.
      size_t have = 0;
      for (int steps = 0;; steps++) {
        ASSERT_LT(steps, 100000);
        RealityHelloScan s = ScanRealityHello(std::span(wire).first(have));
        if (s.state == RealityHelloScan::kComplete) {
          EXPECT_EQ(have, wire.size()) << fragment << "/" << first;
          EXPECT_EQ(s.message, raw) << fragment << "/" << first;
          break;
        }
        ASSERT_EQ(s.state, RealityHelloScan::kNeedMore) << fragment;
        ASSERT_GT(s.need, have);
        ASSERT_LE(s.need, wire.size()) << "asked for bytes beyond the hello's records";
        have = s.need;
      }
    }();
  }
}

TEST(RealityHelloScan, RefusesWhatIsNotAClientHello) {
  tls::ClientHello hello = ChromeHello();
  std::vector<uint8_t> raw(hello.raw().begin(), hello.raw().end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"HTTP request", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
      {"alert record", {21, 3, 3, 0, 2, 2, 40}},
      {"record version 2", {22, 2, 0, 0, 4, 1, 0, 0, 0}},
      {"empty record", {22, 3, 1, 0, 0}},
      {"record over 16384", {22, 3, 1, 0x40, 0x01}},
      {"ServerHello type", {22, 3, 1, 0, 4, 2, 0, 0, 0}},
      {"hello over the limit", {22, 3, 1, 0, 4, 1, 0x01, 0x00, 0x01}},
      {"bytes after the hello in its record", {22, 3, 1, 0, 5, 1, 0, 0, 0, 0xAA}},
  };
  // A hello whose second record is not a handshake record.
  std::vector<uint8_t> split = Records(raw, 100);
  split[105] = 23;
  cases.push_back({"non-handshake record inside the hello", split});
  cases.push_back({"hello in more than 16 records", Records(raw, (raw.size() - 1) / 16)});
  for (const Case& c : cases) {
    RealityHelloScan s = ScanRealityHello(c.bytes);
    EXPECT_EQ(s.state, RealityHelloScan::kNotHello) << c.name;
    EXPECT_TRUE(s.message.empty()) << c.name;
  }
  EXPECT_EQ(ScanRealityHello({}).need, 5u);
}

TEST(RealityClientHelloParse, ReadsTheChromeHello) {
  tls::ClientHello hello = ChromeHello("www.example.com");
  auto p = ParseRealityClientHello(hello.raw());
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_TRUE(std::equal(p->random.begin(), p->random.end(), hello.random().begin(), hello.random().end()));
  EXPECT_TRUE(std::equal(p->sessionID.begin(), p->sessionID.end(), hello.sessionId().begin(), hello.sessionId().end()));
  ASSERT_NE(hello.x25519(), nullptr);
  auto share = hello.x25519()->keyExchange();
  EXPECT_TRUE(std::equal(p->x25519.begin(), p->x25519.end(), share.begin(), share.end()));
  EXPECT_EQ(p->serverName, "www.example.com");
  EXPECT_TRUE(p->offersTLS13);
  EXPECT_NE(std::find(p->suites.begin(), p->suites.end(), 0x1301), p->suites.end());
  EXPECT_EQ(p->raw.data(), hello.raw().data());
}

TEST(RealityClientHelloParse, EveryTruncationFails) {
  tls::ClientHello hello = ChromeHello();
  std::vector<uint8_t> raw(hello.raw().begin(), hello.raw().end());
  for (size_t n = 0; n < raw.size(); n++) {
    std::vector<uint8_t> cut(raw.begin(), raw.begin() + n);
    // Keep the outer length consistent so that the inner structure is what fails.
    if (n >= 4) {
      size_t body = n - 4;
      cut[1] = uint8_t(body >> 16), cut[2] = uint8_t(body >> 8), cut[3] = uint8_t(body);
    }
    EXPECT_FALSE(ParseRealityClientHello(cut).ok()) << n << " of " << raw.size();
  }
}

// Offset of the extension of the given type in a hello (its type field), or 0.
size_t ExtensionAt(const std::vector<uint8_t>& raw, uint16_t type) {
  size_t p = 4 + 2 + 32;
  p += 1 + raw[p];
  p += 2 + (raw[p] << 8 | raw[p + 1]);
  p += 1 + raw[p];
  size_t end = p + 2 + (raw[p] << 8 | raw[p + 1]);
  for (p += 2; p + 4 <= end; p += 4 + (raw[p + 2] << 8 | raw[p + 3]))
    if ((raw[p] << 8 | raw[p + 1]) == type) return p;
  return 0;
}

TEST(RealityClientHelloParse, MalformedFields) {
  tls::ClientHello hello = ChromeHello();
  const std::vector<uint8_t> raw(hello.raw().begin(), hello.raw().end());
  size_t sni = ExtensionAt(raw, 0), versions = ExtensionAt(raw, 43), shares = ExtensionAt(raw, 51);
  ASSERT_TRUE(sni && versions && shares);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const Case cases[] = {
      {"wrong handshake type", [](auto& r) { r[0] = 2; }},
      {"outer length too long", [](auto& r) { r[3]++; }},
      {"session ID length 33", [](auto& r) { r[38] = 33; }},
      {"server_name list length", [&](auto& r) { r[sni + 5]++; }},
      {"supported_versions odd list", [&](auto& r) { r[versions + 4]--; }},
      {"key_share list length", [&](auto& r) { r[shares + 5]++; }},
      {"extension length past the end", [&](auto& r) { r[sni + 2] = 0xFF; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = raw;
    c.change(m);
    EXPECT_FALSE(ParseRealityClientHello(m).ok()) << c.name;
  }
}

}  // namespace
}  // namespace halvik::transport
