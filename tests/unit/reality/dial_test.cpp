// REALITY dials against our own acceptor: packets both ways, refusals that end at the real
// site, replays, deadlines and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/socket.h"
#include "transport/reality_hello_seal.h"
#include "transport/reality_server.h"
#include "transport/reality_server_hello.h"
#include "transport/transport.h"
#include "unit/reality/fallback_site.h"
#include "unit/reality/hello_records.h"

namespace halvik::transport {
namespace {

using testing::ChromeHello;
using testing::NewServerKey;
using testing::Records;
using testing::RecordingSite;
using testing::ServerKey;

const RealityShortID kShort = {0x12, 0x34, 0x56, 0x78};
constexpr const char* kSite = "www.example.com";

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A listener whose accepted connections echo every packet, with a recording fallback site.
class RealityDial : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(std::function<int64_t()> clock) {
    RealityServerConfig cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.PrivateKey = key_.priv;
    cfg.ShortIDs = {kShort};
    cfg.Target = site_.Addr();
    cfg.ServerName = kSite;
    cfg.UnixNow = std::move(clock);
    auto ln = RealityListener::Listen(cfg);
    ASSERT_TRUE(ln.ok()) << ln.error().text();
    listener_ = std::move(*ln);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        accepted_++;
        echoes_.emplace_back([c = std::shared_ptr<Conn>(std::move(*c))] {
          for (;;) {
            auto p = c->ReadPacket();
            if (!p || c->WritePacket(*p)) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  void Stop() {
    if (!listener_) return;
    EXPECT_FALSE(listener_->Close());
    acceptor_.join();
    for (auto& t : echoes_) t.join();
    echoes_.clear();
    listener_.reset();
  }

  Reality Dialer() const {
    Reality r;
    r.Addr = listener_->Addr();
    r.ServerName = kSite;
    r.PublicKey = key_.pub;
    r.ShortID = kShort;
    return r;
  }

  static void ExpectEcho(Conn& c, size_t size, uint8_t seed) {
    Bytes p(size);
    for (size_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
    ASSERT_FALSE(c.WritePacket(p));
    auto back = c.ReadPacket();
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, p) << size;
  }

  ServerKey key_ = NewServerKey();
  RecordingSite site_;
  std::unique_ptr<RealityListener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> echoes_;  // touched by the acceptor thread until it is joined
  std::atomic<int> accepted_{0};
};

TEST_F(RealityDial, CarriesFramedPacketsBothWays) {
  auto c = Dialer().Dial(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->kind(), Kind::Stream);
  EXPECT_EQ((*c)->MaxPacketSize(), 16448);
  for (size_t size : {size_t(1), size_t(100), size_t(1350), size_t(16384), size_t(16448), size_t(40000)})
    ExpectEcho(**c, size, static_cast<uint8_t>(size));
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE(site_.Recorded().empty());
}

TEST_F(RealityDial, WrongKeyOrShortIDEndsAtTheSite) {
  struct Case {
    const char* name;
    std::function<void(Reality&)> change;
  };
  const Case cases[] = {
      {"another server's key", [](Reality& r) { r.PublicKey = NewServerKey().pub; }},
      {"unknown short ID", [](Reality& r) { r.ShortID = {0x12, 0x34}; }},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    Reality r = Dialer();
    c.change(r);
    auto conn = r.Dial(base::Context::Background());
    EXPECT_FALSE(conn.ok()) << c.name;
    auto got = site_.WaitFor(++n);
    ASSERT_EQ(got.size(), n) << c.name;
    // The site saw the client's own hello, untouched.
    RealityHelloScan scan = ScanRealityHello(got.back());
    ASSERT_EQ(scan.state, RealityHelloScan::kComplete) << c.name;
    auto hello = ParseRealityClientHello(scan.message);
    ASSERT_TRUE(hello.ok()) << c.name;
    EXPECT_EQ(hello->serverName, kSite);
    EXPECT_EQ(hello->sessionID.size(), 32u);
  }
  EXPECT_EQ(accepted_.load(), 0);
}

TEST_F(RealityDial, ReplayedHelloEndsAtTheSite) {
  tls::ClientHello hello = ChromeHello(kSite);
  ASSERT_TRUE(SealRealityHello(hello, key_.pub, kShort, static_cast<uint32_t>(SystemUnixNow())).ok());
  std::vector<uint8_t> wire = Records(hello.raw());

  // First use, in records of 500 bytes: the server answers with its own ServerHello record.
  auto first = base::DialTCP(base::Context::Background(), listener_->Addr());
  ASSERT_TRUE(first.ok());
  (void)first->SetDeadline(base::Now() + std::chrono::seconds(5));
  ASSERT_FALSE(first->Write(Records(hello.raw(), 500)));
  uint8_t header[5];
  ASSERT_FALSE(first->ReadFull(header));
  EXPECT_EQ(header[0], 22);
  EXPECT_EQ(header[1], 3);
  EXPECT_EQ(header[2], 3);
  (void)first->Close();

  // The same hello again, in one record: relayed to the site as it is.
  auto again = base::DialTCP(base::Context::Background(), listener_->Addr());
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE(again->Write(wire));
  auto got = site_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], wire);
  (void)again->Close();
}

TEST_F(RealityDial, ServerClockOutsideTheWindowEndsAtTheSite) {
  Stop();
  Start([] { return SystemUnixNow() + 3600; });
  auto c = Dialer().Dial(base::Context::Background());
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(site_.WaitFor(1).size(), 1u);
  EXPECT_EQ(accepted_.load(), 0);
}

TEST_F(RealityDial, NoDeadlineLeftAfterTheDial) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  auto c = Dialer().Dial(ctx);
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectEcho(**c, 1000, 3);
}

TEST_F(RealityDial, ConcurrentDialsShareNothing) {
  constexpr int kDials = 4;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kDials; i++)
    threads.emplace_back([&, i] {
      auto c = Dialer().Dial(base::Context::Background());
      if (!c.ok()) return;
      for (int j = 0; j < 20; j++) ExpectEcho(**c, 500 + j * 100, static_cast<uint8_t>(i));
      ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kDials);
}

TEST_F(RealityDial, CloseEndsRelaysInProgress) {
  // A plain HTTP request is relayed; the site keeps that connection until it sees a whole
  // record, which never comes.
  auto probe = base::DialTCP(base::Context::Background(), listener_->Addr());
  ASSERT_TRUE(probe.ok());
  const uint8_t get[] = {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'};
  ASSERT_FALSE(probe->Write(get));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  base::Time start = base::Now();
  Stop();
  EXPECT_LT(base::Now() - start, std::chrono::seconds(2));
  (void)probe->SetDeadline(base::Now() + std::chrono::seconds(2));
  uint8_t buf[16];
  auto n = probe->Read(buf);
  EXPECT_FALSE(n.ok());  // closed by the listener
}

// Servers that never answer: what the dial does before and during the handshake.
class SilentServer {
 public:
  SilentServer() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    ln_ = std::move(*ln);
    thread_ = std::thread([this] {
      auto s = ln_.Accept();
      if (!s) return;
      (void)s->SetDeadline(base::Now() + std::chrono::seconds(5));
      uint8_t buf[4096];
      for (;;) {
        auto n = s->Read(buf);
        if (!n) break;
        received_ += *n;
      }
    });
  }
  ~SilentServer() {
    (void)ln_.Close();
    thread_.join();
  }
  std::string Addr() const { return ln_.Addr(); }
  // Bytes received over the one connection, once it has ended.
  size_t Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  base::Listener ln_;
  std::thread thread_;
  size_t received_ = 0;
};

TEST(RealityDialChecks, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(Reality&)> change;
    std::string prefix;
  };
  const Case cases[] = {
      {"31-byte key", [](Reality& r) { r.PublicKey.resize(31); }, "reality public key: "},
      {"empty key", [](Reality& r) { r.PublicKey.clear(); }, "reality public key: "},
      {"decoy mode", [](Reality& r) { r.Fake = std::make_shared<Fake>(); }, "fake: only on Linux and Android"},
  };
  for (const Case& c : cases) {
    SilentServer server;
    Reality r;
    r.Addr = server.Addr();
    r.ServerName = kSite;
    r.PublicKey = NewServerKey().pub;
    c.change(r);
    auto conn = r.Dial(base::Context::Background());
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << conn.error().text();
    if (c.prefix == "reality public key: ") {
      EXPECT_EQ(conn.error().causes().size(), 1u) << c.name;
    }
    // The connection was opened, then closed without a byte.
    EXPECT_EQ(server.Received(), 0u) << c.name;
  }
}

TEST(RealityDialChecks, DeadlineDuringTheHandshake) {
  SilentServer server;
  Reality r;
  r.Addr = server.Addr();
  r.ServerName = kSite;
  r.PublicKey = NewServerKey().pub;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  base::Time start = base::Now();
  auto conn = r.Dial(ctx);
  cancel();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded)) << conn.error().text();
  EXPECT_LT(base::Now() - start, std::chrono::seconds(2));
  EXPECT_GT(server.Received(), 70u);  // the hello went out
}

}  // namespace
}  // namespace halvik::transport
