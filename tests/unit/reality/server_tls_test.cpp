// The server's TLS 1.3 side against our TLS client over loopback: the handshake, application
// data and key updates both ways, close_notify, and a client that refuses the certificate.
#include "transport/reality_server_tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/socket.h"
#include "transport/reality_cert_check.h"
#include "transport/reality_hello_seal.h"
#include "transport/reality_server_auth.h"
#include "transport/reality_server_cert.h"
#include "transport/tls/alert.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/conn.h"
#include "unit/reality/hello_records.h"
#include "unit/reality/tcp_pair.h"

namespace halvik::transport {
namespace {

constexpr uint32_t kNow = 1767000000;
const RealityShortID kShort = {0x77};

// The hello message from the records at the start of s.
std::vector<uint8_t> ReadHello(base::Socket& s) {
  std::vector<uint8_t> seen;
  for (;;) {
    RealityHelloScan scan = ScanRealityHello(seen);
    if (scan.state == RealityHelloScan::kComplete) return scan.message;
    EXPECT_EQ(scan.state, RealityHelloScan::kNeedMore);
    if (scan.state != RealityHelloScan::kNeedMore) return {};
    size_t have = seen.size();
    seen.resize(scan.need);
    if (s.ReadFull(std::span<uint8_t>(seen).subspan(have))) return {};
  }
}

struct Handshaken {
  std::unique_ptr<tls::Conn> client;
  std::unique_ptr<RealityServerTLS> server;
  base::Error clientErr, serverErr;
};

// A client whose check passes only the MAC certificate (or nothing, when refuse is set) and
// the server side answering it.
Handshaken RunHandshake(bool refuse) {
  testing::ServerKey key = testing::NewServerKey();
  auto [c, s] = SocketPair();
  Handshaken h;
  auto authKey = std::make_shared<RealityAuthKey>();
  tls::Config cfg;
  cfg.ServerName = "www.example.com";
  cfg.ExtraSignatureSchemes = {tls::kSchemeEd25519};
  cfg.VerifyCertificates = [authKey, refuse](const std::vector<tls::ByteView>& certs) -> base::Error {
    if (refuse) return base::New("refused by the test");
    return CheckRealityCertificate(certs.front(), *authKey);
  };
  h.client = std::make_unique<tls::Conn>(std::make_unique<base::SocketStream>(std::move(c)), cfg);
  EXPECT_FALSE(h.client->BuildHello());
  auto k = SealRealityHello(*h.client->hello(), key.pub, kShort, kNow);
  EXPECT_TRUE(k.ok());
  *authKey = *k;

  std::thread t([&] { h.clientErr = h.client->Handshake(); });
  std::vector<uint8_t> message = ReadHello(s);
  auto hello = ParseRealityClientHello(message);
  EXPECT_TRUE(hello.ok());
  RealityServerKeys keys{key.priv, {kShort}, std::chrono::seconds(60)};
  auto serverKey = AuthenticateRealityHello(*hello, keys, kNow);
  EXPECT_TRUE(serverKey.ok());
  auto cert = RealityServerCertificate::Generate("www.example.com");
  EXPECT_TRUE(cert.ok());
  h.server = std::make_unique<RealityServerTLS>(std::make_unique<base::SocketStream>(std::move(s)));
  h.serverErr = h.server->Handshake(*hello, cert->For(*serverKey), cert->key());
  t.join();
  return h;
}

std::string ReadString(base::ByteStream& s, size_t n) {
  std::string got;
  uint8_t buf[4096];
  while (got.size() < n) {
    auto r = s.Read(buf);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  return got;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(RealityServerTLS, DataAndKeyUpdatesBothWaysThenCloseNotify) {
  Handshaken h = RunHandshake(false);
  ASSERT_FALSE(h.clientErr) << h.clientErr.text();
  ASSERT_FALSE(h.serverErr) << h.serverErr.text();

  // Larger than one record, so that several records carry it.
  std::string up(40000, 'u'), down(50000, 'd');
  for (int round = 0; round < 3; round++) {
    ASSERT_FALSE(h.client->Write(Bytes(up)));
    EXPECT_EQ(ReadString(*h.server, up.size()), up) << round;
    ASSERT_FALSE(h.server->Write(Bytes(down)));
    EXPECT_EQ(ReadString(*h.client, down.size()), down) << round;
    // The client asks for new keys both ways; the server answers as it reads.
    ASSERT_FALSE(h.client->UpdateKeys());
  }
  ASSERT_FALSE(h.client->Write(Bytes(up)));
  EXPECT_EQ(ReadString(*h.server, up.size()), up);
  // The client reads the server's answering KeyUpdate before this data.
  ASSERT_FALSE(h.server->Write(Bytes(down)));
  EXPECT_EQ(ReadString(*h.client, down.size()), down);

  EXPECT_FALSE(h.client->Close());
  uint8_t buf[16];
  auto r = h.server->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().text();
  (void)h.server->Close();
}

TEST(RealityServerTLS, ClientThatRefusesTheCertificate) {
  Handshaken h = RunHandshake(true);
  ASSERT_TRUE(h.clientErr);
  EXPECT_EQ(h.clientErr.text(), "refused by the test");
  ASSERT_TRUE(h.serverErr);
  const auto* alert = base::As<tls::PeerAlertError>(h.serverErr);
  ASSERT_NE(alert, nullptr) << h.serverErr.text();
  EXPECT_EQ(alert->code(), static_cast<uint8_t>(tls::Alert::BadCertificate));
  // A failed connection stays failed.
  EXPECT_TRUE(h.server->Write(Bytes("x")));
  (void)h.client->Close();
  (void)h.server->Close();
}

}  // namespace
}  // namespace halvik::transport
