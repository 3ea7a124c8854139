// Whole handshakes of the Chrome hello against a server flight computed in the test: the
// hybrid group, ALPS, compressed certificates, certificate requests, Ed25519 certificates and
// every suite, checked down to the client's Finished and its first application record.
#include <gtest/gtest.h>

#include "unit/tls/scripted_server.h"
#include "transport/tls/alert.h"
#include "transport/tls/conn.h"

namespace halvik::tls {
namespace {

using namespace testing;

struct ClientFlight {
  std::vector<Bytes> handshake;  // messages under the client handshake key
  std::vector<Bytes> data;       // records under the client application key
  bool ccs = false;
};

// Splits what the client wrote after its hello and opens each record.
ClientFlight Open(const Bytes& written, const ServerSide& side, const CipherSuite& suite) {
  ClientFlight out;
  size_t at = 5 + (written[3] << 8 | written[4]);
  RecordCipher hs, app;
  hs.SetSecret(suite, side.clientHandshakeSecret);
  app.SetSecret(suite, side.clientAppSecret);
  bool finished = false;
  while (at + 5 <= written.size()) {
    size_t len = written[at + 3] << 8 | written[at + 4];
    Bytes rec(written.begin() + at, written.begin() + at + 5 + len);
    at += 5 + len;
    if (rec[0] == 0x14) {
      out.ccs = !finished && out.handshake.empty();
      continue;
    }
    uint8_t type = 0;
    ByteView content;
    RecordCipher& c = finished ? app : hs;
    if (c.Open(ByteView(rec).first(5), std::span<uint8_t>(rec).subspan(5), type, content)) break;
    Bytes b(content.begin(), content.end());
    if (finished) {
      out.data.push_back(b);
    } else {
      out.handshake.push_back(b);
      finished = b[0] == 20;
    }
  }
  return out;
}

TEST(HandshakeFeatures, AgainstAComputedServer) {
  Pkey p256 = MakeKey("P-256"), p384 = MakeKey("P-384"), ed = MakeKey("ED25519");
  Bytes c256 = SelfSigned(p256.get()), c384 = SelfSigned(p384.get()), ced = SelfSigned(ed.get());
  auto base = [&] {
    ServerScript s;
    s.key = p256.get();
    s.certificate = c256;
    s.scheme = 0x0403;
    s.md = EVP_sha256();
    return s;
  };
  struct Case {
    const char* name;
    ServerScript script;
    std::vector<uint16_t> extraSchemes;
    std::vector<uint8_t> clientMessages;  // handshake types the client sends
  };
  std::vector<Case> cases;
  cases.push_back({"x25519", base(), {}, {20}});
  {
    ServerScript s = base();
    s.group = kGroupHybrid;
    cases.push_back({"hybrid group", s, {}, {20}});
  }
  {
    ServerScript s = base();
    s.alpn = "h2";
    s.alps = true;
    cases.push_back({"alpn and alps", s, {}, {8, 20}});
  }
  {
    ServerScript s = base();
    s.compress = true;
    s.suite = kAes256GcmSha384;
    cases.push_back({"brotli certificate", s, {}, {20}});
  }
  {
    ServerScript s = base();
    s.requestCertificate = true;
    s.alpn = "http/1.1";
    cases.push_back({"certificate request", s, {}, {11, 20}});
  }
  {
    ServerScript s = base();
    s.key = p384.get();
    s.certificate = c384;
    s.scheme = 0x0503;
    s.md = EVP_sha384();
    s.suite = kChacha20Poly1305Sha256;
    s.group = kGroupHybrid;
    cases.push_back({"p384 with chacha", s, {}, {20}});
  }
  {
    ServerScript s = base();
    s.key = ed.get();
    s.certificate = ced;
    s.scheme = 0x0807;
    s.md = nullptr;
    cases.push_back({"ed25519 when allowed", s, {0x0807}, {20}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      ServerSide side;
      auto stream = std::make_unique<ScriptedStream>([&](const Bytes& w) { return ServerFlight(c.script, w, side); });
      ScriptedStream* s = stream.get();
      Config cfg;
      cfg.ServerName = "halvik.test";
      Bytes seen;
      cfg.VerifyCertificates = [&](const std::vector<ByteView>& certs) {
        seen.assign(certs[0].begin(), certs[0].end());
        return base::Error();
      };
      cfg.ExtraSignatureSchemes = c.extraSchemes;
      Conn conn(std::move(stream), cfg);
      base::Error err = conn.Handshake();
      ASSERT_FALSE(err) << err.text() << " / server: " << side.error;
      EXPECT_EQ(seen, c.script.certificate);
      EXPECT_EQ(conn.state().suite, c.script.suite);
      EXPECT_EQ(conn.state().group, c.script.group);
      EXPECT_EQ(conn.state().alpn, c.script.alpn);

      uint8_t buf[16];
      auto n = conn.Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ready");
      ASSERT_FALSE(conn.Write(Bytes{'p', 'o', 'n', 'g'}));

      const CipherSuite& suite = *FindCipherSuite(c.script.suite);
      ClientFlight flight = Open(s->written, side, suite);
      EXPECT_TRUE(flight.ccs);
      ASSERT_EQ(flight.handshake.size(), c.clientMessages.size());
      Transcript tr;
      tr.SetHash(suite.hash());
      tr.Add(side.transcript);
      for (size_t i = 0; i < flight.handshake.size(); i++) {
        const Bytes& m = flight.handshake[i];
        EXPECT_EQ(m[0], c.clientMessages[i]);
        if (m[0] == 8) {
          EXPECT_EQ(ToHex(m), "080000060004" "44cd0000");  // empty ALPS settings
        } else if (m[0] == 11) {
          EXPECT_EQ(ToHex(m), "0b00000501" "77000000");  // the request's context, no certificate
        } else if (m[0] == 20) {
          Bytes want = FinishedVerifyData(suite, side.clientHandshakeSecret, tr.Hash());
          EXPECT_EQ(ToHex(ByteView(m).subspan(4)), ToHex(want));
        }
        tr.Add(m);
      }
      ASSERT_EQ(flight.data.size(), 1u);
      EXPECT_EQ(ToHex(flight.data[0]), "706f6e67");
    }();
  }
}

TEST(HandshakeFeatures, Ed25519NeedsToBeAllowed) {
  Pkey ed = MakeKey("ED25519");
  ServerScript s;
  s.key = ed.get();
  s.certificate = SelfSigned(ed.get());
  s.scheme = 0x0807;
  ServerSide side;
  Config cfg;
  cfg.VerifyCertificates = [](const std::vector<ByteView>&) { return base::Error(); };
  Conn conn(std::make_unique<ScriptedStream>([&](const Bytes& w) { return ServerFlight(s, w, side); }), cfg);
  base::Error err = conn.Handshake();
  auto* local = base::As<LocalAlertError>(err);
  ASSERT_NE(local, nullptr) << err.text();
  EXPECT_EQ(local->alert(), Alert::IllegalParameter);
}

}  // namespace
}  // namespace halvik::tls
