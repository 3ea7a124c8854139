// REALITY clients that complete TLS and then send nothing, or their first record a byte at a
// time: halvik-server holds no thread for them, so that a real client still gets its session at
// once, and closes each of them at the handshake time-out counted from its acceptance.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "process_usage.h"
#include "server_process.h"
#include "session_client.h"
#include "support/slowdown.h"
#include "transport/reality_cert_check.h"
#include "transport/reality_hello_seal.h"
#include "transport/tls/certificate_verify.h"
#include "transport/tls/conn.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// A socket stream that, once trickle is set, writes a byte at a time with a pause after each.
class trickleStream final : public base::ByteStream {
 public:
  explicit trickleStream(base::Socket s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Error Write(std::span<const uint8_t> buf) override {
    if (!trickle) return s_.Write(buf);
    for (size_t i = 0; i < buf.size(); i++) {
      if (auto err = s_.Write(buf.subspan(i, 1))) return err;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  base::Error Close() override { return s_.Close(); }
  base::Error SetDeadline(base::Time t) override { return s_.SetDeadline(t); }
  std::string RemoteAddr() const override { return s_.RemoteAddr(); }

  std::atomic<bool> trickle{false};

 private:
  base::Socket s_;
};

// A REALITY client's TLS connection to srv, handshake done, and when it was done.
struct realityClient {
  std::unique_ptr<tls::Conn> tls;
  trickleStream* stream = nullptr;
  base::Time ready{};
};

realityClient dialReality(const testing::serverProcess& srv) {
  realityClient r;
  auto sock = base::DialTCP(base::Context::Background(), srv.reality);
  EXPECT_TRUE(sock.ok()) << sock.error().text();
  if (!sock.ok()) return r;
  (void)sock->SetNoDelay(true);
  (void)sock->SetDeadline(base::Now() + 30s);  // a broken test fails instead of hanging
  auto authKey = std::make_shared<transport::RealityAuthKey>();
  tls::Config cfg;
  cfg.ServerName = "www.example.com";
  cfg.ExtraSignatureSchemes = {tls::kSchemeEd25519};
  cfg.VerifyCertificates = [authKey](const std::vector<tls::ByteView>& certs) -> base::Error {
    if (certs.empty()) return base::New("no certificate");
    return transport::CheckRealityCertificate(certs.front(), *authKey);
  };
  auto stream = std::make_unique<trickleStream>(std::move(*sock));
  r.stream = stream.get();
  r.tls = std::make_unique<tls::Conn>(std::move(stream), cfg);
  EXPECT_FALSE(r.tls->BuildHello());
  const auto unixNow = uint32_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto key = transport::SealRealityHello(*r.tls->hello(), srv.realityKey.Public, transport::RealityShortID{0x12, 0x34},
                                         unixNow);
  EXPECT_TRUE(key.ok());
  if (key.ok()) *authKey = *key;
  base::Error err = r.tls->Handshake();
  EXPECT_FALSE(err) << err.text();
  r.ready = base::Now();
  return r;
}

TEST(ServerRealitySlowClients, HoldNoReaderAndAreClosedAtTheTimeOutFromAcceptance) {
  constexpr int kHandshakeSeconds = 2;
  testing::serverProcess srv("127.0.0.1:9", R"("handshake_timeout_s":2,)");
  ASSERT_FALSE(srv.reality.empty()) << srv.log();

  // More slow clients than the server could ever give threads to: some silent, some sending
  // their first record a byte every 100 ms (it would take them seconds to finish).
  constexpr int kSilent = 12, kTrickling = 6;
  std::vector<realityClient> slow;
  for (int i = 0; i < kSilent + kTrickling; i++) {
    slow.push_back(dialReality(srv));
    ASSERT_TRUE(slow.back().tls) << "client " << i;
  }
  std::vector<std::thread> threads;
  std::vector<base::Time> closedAt(slow.size());
  for (size_t i = 0; i < slow.size(); i++) {
    threads.emplace_back([&, i] {
      uint8_t buf[256];
      while (slow[i].tls->Read(buf).ok()) {
      }
      closedAt[i] = base::Now();
    });
    if (i >= size_t(kSilent)) {
      slow[i].stream->trickle = true;
      threads.emplace_back([&, i] {
        const std::vector<uint8_t> record(200, 0x42);
        (void)slow[i].tls->Write(record);
      });
    }
  }

  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  const base::Time start = base::Now();
  auto s = session::ClientMulti(base::Context::Background(), testing::dialsFor(srv, "reality"), srv.key.Public,
                                srv.client, cfg);
  const base::Duration took = base::Now() - start;
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::printf("session over REALITY in %.0f ms beside %d slow clients\n",
              std::chrono::duration<double, std::milli>(took).count(), kSilent + kTrickling);
  EXPECT_LT(took, 1s * halvik::testing::kSlowdown);
  auto acct = testing::ask(**s, "halvik:account", "");
  EXPECT_FALSE(acct.err) << acct.err.text();
  EXPECT_FALSE(acct.answer.empty());
  (*s)->Close();
  (*s)->waitTasks();

  for (auto& t : threads) t.join();
  for (size_t i = 0; i < slow.size(); i++) {
    SCOPED_TRACE(i < size_t(kSilent) ? "silent" : "trickling");
    const base::Duration held = closedAt[i] - slow[i].ready;
    EXPECT_GE(held, std::chrono::seconds(kHandshakeSeconds) - 200ms) << "client " << i;
    EXPECT_LT(held, std::chrono::seconds(kHandshakeSeconds) + 1s * halvik::testing::kSlowdown) << "client " << i;
    (void)slow[i].tls->Close();
  }
  EXPECT_EQ(srv.stop(), 0) << srv.log().substr(0, 4000);
}

}  // namespace
}  // namespace halvik::server
