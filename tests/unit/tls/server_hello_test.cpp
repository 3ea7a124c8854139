// The client's answer to what a server sends first: ServerHello and HelloRetryRequest faults,
// each failing with the right alert before any key is in use, and a well-formed retry.
#include <gtest/gtest.h>

#include "unit/tls/ja4.h"
#include "unit/tls/memory_stream.h"
#include "transport/tls/alert.h"
#include "transport/tls/conn.h"
#include "transport/tls/messages.h"

namespace halvik::tls {
namespace {

using testing::MemoryStream;
using testing::ToHex;

// An extension as a type and raw body, so a test can repeat, misplace or misshape one freely.
struct Ext {
  uint16_t type;
  Bytes body;
};

// In a ServerHello this extension holds one bare version, 03 04 by default, and not a list.
Ext Versions(uint16_t v = 0x0304) { return {0x002b, {uint8_t(v >> 8), uint8_t(v)}}; }
// The length is taken from key, so a key of the wrong size is still framed correctly: 31 bytes for
// X25519 give 00 1d 00 1f. The client then has to object to the key itself and not to the parsing.
Ext Share(uint16_t group, Bytes key) {
  Bytes b = {uint8_t(group >> 8), uint8_t(group), uint8_t(key.size() >> 8), uint8_t(key.size())};
  b.insert(b.end(), key.begin(), key.end());
  return {0x0033, b};
}
// A HelloRetryRequest uses the key share extension's type with the group alone and no key.
Ext Selected(uint16_t group) { return {0x0033, {uint8_t(group >> 8), uint8_t(group)}}; }

// A valid X25519 public key (the RFC 7748 base point times a fixed scalar).
Bytes ServerX25519() {
  // The private key is fixed, so each call gives the same share.
  auto s = X25519Share::FromPrivate(Bytes(32, 0x42));
  return Bytes((*s)->keyExchange().begin(), (*s)->keyExchange().end());
}

// A ServerHello record; random empty means an ordinary random, sid null means echo.
Bytes ServerHelloRecord(ByteView sessionId, uint16_t suite, const std::vector<Ext>& exts, bool retry = false) {
  Bytes msg;
  ByteWriter w(msg);
  w.u8(2);
  size_t at = w.open(3);
  w.u16(0x0303);
  if (retry) {
    // A HelloRetryRequest has the same message type as a ServerHello; this fixed random is what
    // tells the two apart.
    w.bytes({kRetryRandom, 32});
  } else {
    for (int i = 0; i < 32; i++) w.u8(uint8_t(i));
  }
  // The session ID is written as given. Callers pass the client's own to get a valid echo.
  w.u8(uint8_t(sessionId.size()));
  w.bytes(sessionId);
  w.u16(suite);
  w.u8(0);
  size_t e = w.open(2);
  for (const auto& x : exts) {
    w.u16(x.type);
    size_t b = w.open(2);
    w.bytes(x.body);
    w.close(b, 2);
  }
  w.close(e, 2);
  w.close(at, 3);
  Bytes rec = {0x16, 3, 3, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

// Accepts whatever chain it is given. No server in these tests gets as far as a certificate, so a
// failure cannot come from this check.
Config AnyCertificate() {
  Config c;
  c.ServerName = "www.example.com";
  c.VerifyCertificates = [](const std::vector<ByteView>&) { return base::Error(); };
  return c;
}

// The records the client wrote: (type, content) of each plaintext record.
std::vector<std::pair<uint8_t, Bytes>> PlainRecords(const Bytes& w) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  // Steps over a 5-byte header and its body each time and expects whole records. 15 03 03 00 02 02
  // 2f gives type 0x15 with content 02 2f and moves at on by 7.
  for (size_t at = 0; at + 5 <= w.size();) {
    size_t len = size_t(w[at + 3]) << 8 | w[at + 4];
    out.emplace_back(w[at], Bytes(w.begin() + at + 5, w.begin() + at + 5 + len));
    at += 5 + len;
  }
  return out;
}

TEST(ServerHelloFaults, FailWithAlert) {
  const Bytes zeros(32, 0);
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& sid)> server;
    Alert alert;
  } cases[] = {
      {"other session ID", [&](const Bytes&) { return ServerHelloRecord(Bytes(32, 7), 0x1301, {Versions(), Share(0x001d, ServerX25519())}); },
       Alert::IllegalParameter},
      {"TLS 1.2 suite", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0xc02b, {Versions(), Share(0x001d, ServerX25519())}); },
       Alert::IllegalParameter},
      {"group without a share", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x0017, Bytes(65, 4))}); },
       Alert::IllegalParameter},
      {"all-zero x25519 result", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x001d, zeros)}); },
       Alert::IllegalParameter},
      {"short x25519 share", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x001d, Bytes(31, 9))}); },
       Alert::IllegalParameter},
      {"short hybrid share", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x11ec, Bytes(1119, 9))}); },
       Alert::IllegalParameter},
      {"extension the server may not send", [&](const Bytes& sid) {
         // The ALPN body is well formed, so what is refused is its place: in TLS 1.3 it belongs in
         // EncryptedExtensions.
         return ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x001d, ServerX25519()), {0x0010, {0, 3, 2, 'h', '2'}}});
       }, Alert::UnsupportedExtension},
      {"duplicate extension", [&](const Bytes& sid) {
         return ServerHelloRecord(sid, 0x1301, {Versions(), Versions(), Share(0x001d, ServerX25519())});
       }, Alert::IllegalParameter},
      {"no key share", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions()}); }, Alert::MissingExtension},
      {"TLS 1.2 answer", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0xc02f, {{0xff01, {0}}}); }, Alert::ProtocolVersion},
      {"HRR for a group already sent", [&](const Bytes& sid) {
         // The client's first hello already has an X25519 share, so a retry asking for one is
         // pointless and must be refused.
         return ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x001d)}, true);
       }, Alert::IllegalParameter},
      {"HRR for an unoffered group", [&](const Bytes& sid) {
         // 0x0019 is P-521, which the client does not list among its groups.
         return ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0019)}, true);
       }, Alert::IllegalParameter},
      {"HRR that changes nothing", [&](const Bytes& sid) { return ServerHelloRecord(sid, 0x1301, {Versions()}, true); },
       Alert::IllegalParameter},
      {"second HRR", [&](const Bytes& sid) {
         // Both answers are queued at once, and the client writes its second hello between reading
         // them. The second retry names another group, so it is refused for being a second one and
         // not for repeating the first.
         Bytes a = ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0017)}, true);
         Bytes b = ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0018)}, true);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }, Alert::UnexpectedMessage},
      {"suite changed after HRR", [&](const Bytes& sid) {
         // The retry already fixes the suite, so the ServerHello after it must name 0x1301 again.
         Bytes a = ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0017)}, true);
         Bytes b = ServerHelloRecord(sid, 0x1302, {Versions(), Share(0x0017, Bytes(65, 4))});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }, Alert::IllegalParameter},
      {"group other than the HRR's", [&](const Bytes& sid) {
         // This X25519 share would be a good answer to the first hello, but after the retry only
         // group 0x0017 may follow.
         Bytes a = ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0017)}, true);
         Bytes b = ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x001d, ServerX25519())});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }, Alert::IllegalParameter},
      {"off-curve P-256 share after HRR", [&](const Bytes& sid) {
         // 65 bytes are the size of an uncompressed P-256 point (1 + 32 + 32) and 4 is its leading
         // byte, so the share passes for its shape and fails on the curve equation.
         Bytes a = ServerHelloRecord(sid, 0x1301, {Versions(), Selected(0x0017)}, true);
         Bytes b = ServerHelloRecord(sid, 0x1301, {Versions(), Share(0x0017, Bytes(65, 4))});
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }, Alert::IllegalParameter},
      {"application data first", [&](const Bytes&) { return Bytes{0x17, 3, 3, 0, 2, 1, 2}; }, Alert::UnexpectedMessage},
      {"change_cipher_spec first", [&](const Bytes&) { return Bytes{0x14, 3, 3, 0, 1, 1}; }, Alert::UnexpectedMessage},
      {"other message first", [&](const Bytes&) { return Bytes{0x16, 3, 3, 0, 4, 8, 0, 0, 0}; }, Alert::UnexpectedMessage},
      {"not TLS", [&](const Bytes&) { return Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1'}; }, Alert::UnexpectedMessage},
      {"huge handshake message", [&](const Bytes&) { return Bytes{0x16, 3, 3, 0, 4, 2, 0x10, 0, 0}; }, Alert::UnexpectedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from the enclosing function. Inside this lambda it ends the one
    // case, and the loop goes on to the next.
    [&] {
      auto hello = ClientHello::BuildChrome133("www.example.com", DefaultHybridShareFactory());
      ASSERT_TRUE(hello.ok());
      // The session ID is copied out before the hello is moved into the connection, because the
      // server's answer must echo the very hello that is sent.
      Bytes in = c.server(Bytes(hello->sessionId().begin(), hello->sessionId().end()));
      auto stream = std::make_unique<MemoryStream>(in);
      // The connection takes ownership of the stream; this pointer reads what was written and is
      // valid while conn lives.
      MemoryStream* s = stream.get();
      Conn conn(std::move(stream), AnyCertificate());
      conn.SetHello(std::move(*hello));
      base::Error err = conn.Handshake();
      // This error type stands for an alert the client raised itself, as opposed to PeerAlertError
      // for one it received.
      auto* local = base::As<LocalAlertError>(err);
      ASSERT_NE(local, nullptr) << err.text();
      EXPECT_EQ(local->alert(), c.alert) << err.text();
      auto recs = PlainRecords(s->written);
      ASSERT_FALSE(recs.empty());
      // The alert must be the last thing written. In the retry cases other records come between
      // the first hello and it.
      EXPECT_EQ(recs.back().first, 0x15);
      // The content is readable as two bytes, so the alert went out unencrypted: level 2 (fatal)
      // and the code, for example 022f for illegal_parameter (47).
      EXPECT_EQ(ToHex(recs.back().second), fmt::format("02{:02x}", static_cast<int>(c.alert)));
    }();
  }
}

TEST(ServerHelloFaults, PeerAlert) {
  // A fatal alert (2) with code 40. This reply does not depend on the session ID, so no hello has
  // to be prepared.
  Conn conn(std::make_unique<MemoryStream>(Bytes{0x15, 3, 3, 0, 2, 2, 40}), AnyCertificate());
  base::Error err = conn.Handshake();
  auto* peer = base::As<PeerAlertError>(err);
  ASSERT_NE(peer, nullptr) << err.text();
  EXPECT_EQ(peer->code(), 40);
  EXPECT_EQ(err.text(), "tls: peer sent alert: handshake_failure");
}

TEST(HelloRetry, SecondHelloFollowsACompatibilityCcs) {
  auto hello = ClientHello::BuildChrome133("www.example.com", DefaultHybridShareFactory());
  ASSERT_TRUE(hello.ok());
  Bytes sid(hello->sessionId().begin(), hello->sessionId().end());
  // Copied before the move below, to compare with the first record later.
  Bytes firstRaw(hello->raw().begin(), hello->raw().end());
  Bytes cookie = {'c', 'k'};
  // The cookie has its own 2-byte length inside the extension body: 00 02, then "ck".
  Bytes cookieExt = {0, 2, 'c', 'k'};
  Bytes in = ServerHelloRecord(sid, 0x1302, {Versions(), Selected(0x0018), {0x002c, cookieExt}}, true);
  auto stream = std::make_unique<MemoryStream>(in);
  MemoryStream* s = stream.get();
  Conn conn(std::move(stream), AnyCertificate());
  conn.SetHello(std::move(*hello));
  base::Error err = conn.Handshake();
  // The server's input ends after the retry, so the handshake has to fail with EOF. Its text is
  // searched as well, for an error that wraps EOF.
  EXPECT_TRUE(base::Is(err, base::ErrEOF) || err.text().find("EOF") != std::string::npos) << err.text();
  EXPECT_TRUE(conn.state().retried);
  auto recs = PlainRecords(s->written);
  // First hello, change_cipher_spec, second hello.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(ToHex(recs[0].second), ToHex(firstRaw));
  EXPECT_EQ(s->written[1] << 8 | s->written[2], 0x0301);  // first record version
  EXPECT_EQ(recs[1].first, 0x14);
  EXPECT_EQ(ToHex(recs[1].second), "01");
  EXPECT_EQ(recs[2].first, 0x16);
  // Offset of the third record, past two headers and their contents. With the one-byte
  // change_cipher_spec it is the first hello's length plus 11.
  size_t second = 5 + recs[0].second.size() + 5 + recs[1].second.size();
  EXPECT_EQ(s->written[second + 1] << 8 | s->written[second + 2], 0x0303);  // later records
  testing::HelloFields f;
  ASSERT_TRUE(testing::SplitHello(recs[2].second, f));
  bool sawCookie = false, sawShare = false;
  for (const auto& [t, body] : f.extensions) {
    if (t == 0x002c) sawCookie = ToHex(body) == "0002636b";
    // The body is a 2-byte list length, 4 bytes of group and key length, and a 97-byte P-384 point
    // (1 + 48 + 48), 103 in all. The exact size proves that the new share replaced the earlier
    // ones and was not added to them.
    if (t == 0x0033) sawShare = body.size() == 2 + 4 + 97 && body[2] == 0 && body[3] == 0x18;
  }
  EXPECT_TRUE(sawCookie);
  EXPECT_TRUE(sawShare);
}

}  // namespace
}  // namespace halvik::tls
