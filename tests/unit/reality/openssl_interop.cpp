// REALITY against OpenSSL's TLS 1.3 server: an ordinary site never passes the check, whether the
// client reaches it directly or through our acceptor's fallback relay.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket_stream.h"
#include "transport/reality_server.h"
#include "transport/tls/conn.h"
#include "transport/transport.h"
#include "unit/reality/hello_records.h"
#include "unit/tls/openssl_server.h"

namespace halvik::transport {
namespace {

using tls::testing::MakeCertificate;
using tls::testing::OpenSslServer;
using tls::testing::TempDir;

const char* const kRefused = "reality: server did not authenticate";

class RealityOpenSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ok_ = MakeCertificate(*dir_, {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "p256") &&
          MakeCertificate(*dir_, {"rsa:2048"}, "rsa");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "the openssl command could not make test certificates";
  }
  static std::vector<std::string> Args(const std::string& cert) {
    return {"-cert", dir_->file(cert + ".pem"), "-key", dir_->file(cert + ".key")};
  }

  // A handshake with a certificate check that takes anything: the server itself is fine.
  static base::Error PlainHandshake(const std::string& addr) {
    auto sock = base::DialTCP(base::Context::Background(), addr);
    if (!sock) return sock.error();
    (void)sock->SetDeadline(base::Now() + std::chrono::seconds(10));
    tls::Config cfg;
    cfg.ServerName = "halvik.test";
    cfg.VerifyCertificates = [](const std::vector<tls::ByteView>&) { return base::Error(); };
    tls::Conn c(std::make_unique<base::SocketStream>(std::move(*sock)), cfg);
    base::Error err = c.Handshake();
    (void)c.Close();
    return err;
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(RealityOpenSsl, OrdinaryServerFailsTheCheck) {
  for (const char* cert : {"p256", "rsa"}) {
    OpenSslServer server(Args(cert));
    ASSERT_NE(server.port(), 0) << cert;
    EXPECT_FALSE(PlainHandshake(server.addr())) << cert;
    Reality r;
    r.Addr = server.addr();
    r.ServerName = "halvik.test";
    r.PublicKey = testing::NewServerKey().pub;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto c = r.Dial(ctx);
    cancel();
    ASSERT_FALSE(c.ok()) << cert;
    EXPECT_EQ(c.error().text(), kRefused) << cert;
  }
}

TEST_F(RealityOpenSsl, RefusedDialsMeetTheRealSiteThroughTheAcceptor) {
  OpenSslServer site(Args("p256"));
  ASSERT_NE(site.port(), 0);
  testing::ServerKey key = testing::NewServerKey();
  const RealityShortID shortID = {0xAB, 0xCD};
  RealityServerConfig cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.PrivateKey = key.priv;
  cfg.ShortIDs = {shortID};
  cfg.Target = site.addr();
  cfg.ServerName = "halvik.test";
  auto ln = RealityListener::Listen(cfg);
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  std::thread echo([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    while (auto p = (*c)->ReadPacket())
      if ((*c)->WritePacket(*p)) break;
  });

  struct Case {
    const char* name;
    std::vector<uint8_t> publicKey;
    RealityShortID shortID;
    bool authenticates;
  };
  const Case cases[] = {
      {"another server's key", testing::NewServerKey().pub, shortID, false},
      {"unknown short ID", key.pub, {0xAB}, false},
      {"right key and short ID", key.pub, shortID, true},
  };
  for (const Case& c : cases) {
    Reality r;
    r.Addr = (*ln)->Addr();
    r.ServerName = "halvik.test";
    r.PublicKey = c.publicKey;
    r.ShortID = c.shortID;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto conn = r.Dial(ctx);
    cancel();
    if (!c.authenticates) {
      ASSERT_FALSE(conn.ok()) << c.name;
      EXPECT_EQ(conn.error().text(), kRefused) << c.name;
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text();
    Bytes p(16448, 0x5A);
    ASSERT_FALSE((*conn)->WritePacket(p));
    auto back = (*conn)->ReadPacket();
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, p);
    (void)(*conn)->Close();
  }
  EXPECT_FALSE((*ln)->Close());
  echo.join();
}

}  // namespace
}  // namespace halvik::transport
