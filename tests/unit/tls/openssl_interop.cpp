// Handshakes and application data against OpenSSL's own TLS 1.3 server.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket.h"
#include "base/socket_stream.h"
#include "unit/tls/memory_stream.h"
#include "unit/tls/openssl_server.h"
#include "transport/tls/alert.h"
#include "transport/tls/conn.h"

namespace halvik::tls {
namespace {

using testing::MakeCertificate;
using testing::OpenSslServer;
using testing::ReadFile;
using testing::TempDir;

// Runs the client against a real openssl s_server process for each connection. SetUpTestSuite
// makes three certificates shared by the whole suite, ServerArgs turns one of them into a command
// line, and Dial opens TCP and wraps the socket in a Conn. Dial does no TLS itself, so each test
// calls Handshake next, then checks the negotiated state or the error. ExpectReversed proves that
// the keys work in both directions.
class OpenSslInterop : public ::testing::Test {
 protected:
  // Key generation is slow enough to do once per suite. The && chain stops at the first command
  // that fails and leaves ok_ false, which SetUp turns into a skip for each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ok_ = MakeCertificate(*dir_, {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, "p256") &&
          MakeCertificate(*dir_, {"ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, "p384") &&
          MakeCertificate(*dir_, {"rsa:2048"}, "rsa");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "the openssl command could not make test certificates";
  }

  // With -naccept 1 the server ends after one connection, so each case has to start its own.
  static std::vector<std::string> ServerArgs(const std::string& cert, std::vector<std::string> extra) {
    std::vector<std::string> a = {"-cert", dir_->file(cert + ".pem"), "-key", dir_->file(cert + ".key"), "-naccept", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // A client for the server whose certificate check accepts exactly the given certificate.
  static base::Result<std::unique_ptr<Conn>> Dial(const OpenSslServer& server, const std::string& cert) {
    auto sock = base::DialTCP(base::Context::Background(), server.addr());
    if (!sock) return sock.error();
    // The deadline is a fixed point in time, so ten seconds cover the handshake and all later
    // data. A stalled server then fails the test instead of hanging it.
    sock->SetDeadline(base::Now() + std::chrono::seconds(10));
    Config cfg;
    cfg.ServerName = "halvik.test";
    Bytes want = ReadFile(dir_->file(cert + ".der"));
    // The check runs during Handshake, after Dial has returned, so it holds its own copy of the
    // DER bytes.
    cfg.VerifyCertificates = [want](const std::vector<ByteView>& certs) -> base::Error {
      // The empty test comes first because certs[0] needs an element. The four-iterator std::equal
      // also compares lengths, so a mere prefix of the certificate does not match.
      if (certs.empty() || !std::equal(certs[0].begin(), certs[0].end(), want.begin(), want.end()))
        return base::New("not the test certificate");
      return {};
    };
    return std::make_unique<Conn>(std::make_unique<base::SocketStream>(std::move(*sock)), cfg);
  }

  // Sends a line to the reversing server and reads the answer.
  static void ExpectReversed(Conn& c, const std::string& line) {
    // With -rev the server answers line by line, so the newline must be sent: "alpn\n" comes back
    // as "npla\n".
    std::string msg = line + "\n";
    ASSERT_FALSE(c.Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
    std::string got;
    uint8_t buf[256];
    // An answer may arrive in pieces. The 9014-character line plus its newline is 9015 bytes,
    // which takes at least 36 reads of this 256-byte buffer.
    while (got.size() < msg.size()) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    std::string want = std::string(line.rbegin(), line.rend()) + "\n";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes; the message
    // shows the sizes and the first 60 characters.
    EXPECT_TRUE(got == want) << got.size() << " bytes back for " << want.size() << ": " << got.substr(0, 60);
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(OpenSslInterop, SuitesGroupsAndKeyTypes) {
  struct Case {
    const char* suite;
    uint16_t suiteId;
    const char* cert;
    const char* groups;
    uint16_t group;
    bool retried;
    bool keyUpdate;  // s_server takes a second to answer one, so only some cases ask
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, "p256", "X25519", kGroupX25519, false, false},
      {"TLS_AES_256_GCM_SHA384", 0x1302, "rsa", "X25519", kGroupX25519, false, true},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "p384", "X25519", kGroupX25519, false, true},
      // Groups we send no share for: the server asks again with a HelloRetryRequest.
      {"TLS_AES_128_GCM_SHA256", 0x1301, "rsa", "P-256", kGroupP256, true, false},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "p256", "P-384", kGroupP384, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " " + c.cert + " " + c.groups);
    // A failed ASSERT returns from the enclosing function. Inside this lambda it ends one case
    // only, and the loop goes on.
    [&] {
      // The server is limited to a single suite and a single group, so the negotiated values below
      // can have only one right answer.
      OpenSslServer server(ServerArgs(c.cert, {"-rev", "-tls1_3", "-ciphersuites", c.suite, "-groups", c.groups}));
      ASSERT_NE(server.port(), 0);
      auto conn = Dial(server, c.cert);
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      base::Error err = (*conn)->Handshake();
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ((*conn)->state().suite, c.suiteId);
      EXPECT_EQ((*conn)->state().group, c.group);
      EXPECT_EQ((*conn)->state().retried, c.retried);
      EXPECT_EQ((*conn)->state().alpn, "");
      ExpectReversed(**conn, "hello from halvik");
      ExpectReversed(**conn, "a longer line " + std::string(9000, 'x'));
      if (c.keyUpdate) {
        // New keys both ways: the server answers the request with its own KeyUpdate.
        ASSERT_FALSE((*conn)->UpdateKeys());
        ExpectReversed(**conn, "after the key update");
      }
      EXPECT_FALSE((*conn)->Close());
    }();
  }
}

TEST_F(OpenSslInterop, HybridGroup) {
  OpenSslServer server(ServerArgs("p256", {"-rev", "-tls1_3", "-groups", "X25519MLKEM768"}));
  // A group name that s_server rejects makes it exit before its ACCEPT line, which leaves the port
  // at 0. Here that means an older openssl, not a failure.
  if (server.port() == 0) GTEST_SKIP() << "this openssl offers no X25519MLKEM768 (it arrived in OpenSSL 3.5)";
  auto conn = Dial(server, "p256");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  base::Error err = (*conn)->Handshake();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ((*conn)->state().group, kGroupHybrid);
  ExpectReversed(**conn, "post-quantum hello");
}

TEST_F(OpenSslInterop, AlpnSelection) {
  OpenSslServer server(ServerArgs("p256", {"-rev", "-tls1_3", "-alpn", "http/1.1"}));
  ASSERT_NE(server.port(), 0);
  auto conn = Dial(server, "p256");
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Handshake());
  // Dial configures no protocol list, so the offer comes from Conn itself. The suite test above
  // expects an empty value because its server runs without -alpn.
  EXPECT_EQ((*conn)->state().alpn, "http/1.1");
  ExpectReversed(**conn, "alpn");
}

TEST_F(OpenSslInterop, Failures) {
  struct Case {
    const char* name;
    const char* cert;       // served
    const char* expected;   // accepted by the check
    std::vector<std::string> args;
    std::string text;       // part of the error
  } cases[] = {
      {"other certificate", "rsa", "p256", {"-rev", "-tls1_3"}, "not the test certificate"},
      {"TLS 1.2 only", "p256", "p256", {"-rev", "-no_tls1_3"}, "does not speak TLS 1.3"},
      {"no common suite", "p256", "p256", {"-rev", "-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}, "handshake_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      OpenSslServer server(ServerArgs(c.cert, c.args));
      ASSERT_NE(server.port(), 0);
      auto conn = Dial(server, c.expected);
      // Connecting succeeds even in these cases, since the certificate and the TLS parameters are
      // looked at only in Handshake.
      ASSERT_TRUE(conn.ok());
      base::Error err = (*conn)->Handshake();
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.text), std::string::npos) << "error: " << err.text();
      // A failed handshake must leave the connection unusable, so no data may be read from it.
      uint8_t b[4];
      EXPECT_FALSE((*conn)->Read(b).ok());
    }();
  }
}

}  // namespace
}  // namespace halvik::tls
