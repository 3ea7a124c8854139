// The server's TLS 1.3 side against our TLS client over loopback: the handshake, application
// data and key updates both ways, close_notify, and a client that refuses the certificate.
#include "transport/reality_server_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/poller.h"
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

// A stream over a socket that counts its writes and can cut the next write short, holding the
// rest back until release, so that the peer gets part of a record.
class TapStream final : public base::ByteStream {
 public:
  explicit TapStream(base::Socket s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_.Read(buf); }
  base::Error Write(std::span<const uint8_t> buf) override {
    writes++;
    if (cut && buf.size() > *cut) {
      held.assign(buf.begin() + *cut, buf.end());
      buf = buf.first(*cut);
      cut.reset();
    }
    return s_.Write(buf);
  }
  base::Error release() {
    base::Error err = s_.Write(held);
    held.clear();
    return err;
  }
  base::Error Close() override { return s_.Close(); }
  base::Error SetDeadline(base::Time t) override { return s_.SetDeadline(t); }
  std::string RemoteAddr() const override { return s_.RemoteAddr(); }
  base::Socket& socket() { return s_; }

  std::atomic<int> writes{0};
  std::optional<size_t> cut;
  std::vector<uint8_t> held;

 private:
  base::Socket s_;
};

struct Handshaken {
  std::unique_ptr<tls::Conn> client;
  std::unique_ptr<RealityServerTLS> server;
  base::Error clientErr, serverErr;
  TapStream* clientTap = nullptr;  // the client's stream, when asked for
  TapStream* serverTap = nullptr;  // the server's stream, when asked for (then it is no socket)
};

// A client whose check passes only the MAC certificate (or nothing, when refuse is set) and
// the server side answering it, each over a TapStream when asked.
Handshaken RunHandshake(bool refuse, bool tapClient = false, bool tapServer = false) {
  testing::ServerKey key = testing::NewServerKey();
  auto [c, s] = SocketPair();
  Handshaken h;
  std::unique_ptr<base::ByteStream> clientStream, serverStream;
  if (tapClient) {
    auto t = std::make_unique<TapStream>(std::move(c));
    h.clientTap = t.get();
    clientStream = std::move(t);
  } else {
    clientStream = std::make_unique<base::SocketStream>(std::move(c));
  }
  auto authKey = std::make_shared<RealityAuthKey>();
  tls::Config cfg;
  cfg.ServerName = "www.example.com";
  cfg.ExtraSignatureSchemes = {tls::kSchemeEd25519};
  cfg.VerifyCertificates = [authKey, refuse](const std::vector<tls::ByteView>& certs) -> base::Error {
    if (refuse) return base::New("refused by the test");
    return CheckRealityCertificate(certs.front(), *authKey);
  };
  h.client = std::make_unique<tls::Conn>(std::move(clientStream), cfg);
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
  if (tapServer) {
    auto t = std::make_unique<TapStream>(std::move(s));
    h.serverTap = t.get();
    serverStream = std::move(t);
  } else {
    serverStream = std::make_unique<base::SocketStream>(std::move(s));
  }
  h.server = std::make_unique<RealityServerTLS>(std::move(serverStream));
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
    // The client asks for new keys both ways; the server answers with its next data.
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

// Whether fd becomes readable within two seconds.
bool Readable(int fd) {
  auto p = base::Poller::Make();
  if (!p.ok() || (*p)->Add(fd, 1, true, false)) return false;
  base::Poller::Event ev[1];
  auto n = (*p)->Wait(ev, std::chrono::seconds(2));
  return n.ok() && *n == 1;
}

std::string Text(std::span<const uint8_t> b, size_t n) { return std::string(reinterpret_cast<const char*>(b.data()), n); }

// What one receive brought comes out record by record and in pieces of any size, with no
// further receive; with nothing received ReadReady returns at once.
TEST(RealityServerTLS, ReadReadyTakesWhatHasArrivedWithoutWaiting) {
  Handshaken h = RunHandshake(false);
  ASSERT_FALSE(h.clientErr) << h.clientErr.text();
  ASSERT_FALSE(h.serverErr) << h.serverErr.text();
  ASSERT_GE(h.server->ReadyFd(), 0);
  uint8_t buf[64];
  auto none = h.server->ReadReady(buf, false);
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(*none, 0u);

  ASSERT_FALSE(h.client->Write(Bytes("one")));
  ASSERT_FALSE(h.client->Write(Bytes("two")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both records in the socket
  ASSERT_TRUE(Readable(h.server->ReadyFd()));
  auto one = h.server->ReadReady(buf, true);
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(Text(buf, *one), "one");
  auto tw = h.server->ReadReady(std::span(buf, 2), false);
  ASSERT_TRUE(tw.ok()) << tw.error().text();
  EXPECT_EQ(Text(buf, *tw), "tw");
  auto o = h.server->ReadReady(buf, false);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(Text(buf, *o), "o");
  auto empty = h.server->ReadReady(buf, false);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(*empty, 0u);

  // The blocking reader carries on from there.
  ASSERT_FALSE(h.client->Write(Bytes("three")));
  EXPECT_EQ(ReadString(*h.server, 5), "three");
  (void)h.server->Close();
  EXPECT_EQ(h.server->ReadyFd(), -1);
  (void)h.client->Close();
}

// A record cut anywhere gives nothing until its rest has come.
TEST(RealityServerTLS, ReadReadyWaitsForTheWholeRecord) {
  Handshaken h = RunHandshake(false, true);
  ASSERT_FALSE(h.clientErr) << h.clientErr.text();
  ASSERT_FALSE(h.serverErr) << h.serverErr.text();
  const size_t cuts[] = {1, 4, 5, 6, 20};  // inside the header, at its end, inside the body and tag
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    h.clientTap->cut = cut;
    EXPECT_FALSE(h.client->Write(Bytes("abc")));
    EXPECT_TRUE(Readable(h.server->ReadyFd()));
    uint8_t buf[64];
    auto part = h.server->ReadReady(buf, true);
    EXPECT_TRUE(part.ok() && *part == 0) << (part.ok() ? std::to_string(*part) : part.error().text());
    auto again = h.server->ReadReady(buf, false);
    EXPECT_TRUE(again.ok() && *again == 0);
    EXPECT_FALSE(h.clientTap->release());
    EXPECT_TRUE(Readable(h.server->ReadyFd()));
    auto whole = h.server->ReadReady(buf, true);
    EXPECT_TRUE(whole.ok() && Text(buf, *whole) == "abc") << (whole.ok() ? Text(buf, *whole) : whole.error().text());
  }
  (void)h.server->Close();
  (void)h.client->Close();
}

// A KeyUpdate that asks for one back makes the server write nothing while it reads, whichever
// way it reads; its answer goes out with its next data, and keys stay in step both ways.
TEST(RealityServerTLS, KeyUpdateIsAnsweredWithTheNextDataNotWhileReading) {
  Handshaken h = RunHandshake(false, false, true);
  ASSERT_FALSE(h.clientErr) << h.clientErr.text();
  ASSERT_FALSE(h.serverErr) << h.serverErr.text();
  const int written = h.serverTap->writes.load();
  ASSERT_FALSE(h.client->UpdateKeys());
  ASSERT_FALSE(h.client->Write(Bytes("x")));
  EXPECT_EQ(ReadString(*h.server, 1), "x");
  ASSERT_FALSE(h.client->UpdateKeys());
  ASSERT_FALSE(h.client->Write(Bytes("y")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t buf[8];
  auto y = h.server->ReadReady(buf, true);
  ASSERT_TRUE(y.ok()) << y.error().text();
  EXPECT_EQ(Text(buf, *y), "y");
  EXPECT_EQ(h.serverTap->writes.load(), written);

  ASSERT_FALSE(h.server->Write(Bytes("down")));
  EXPECT_EQ(h.serverTap->writes.load(), written + 1);  // the KeyUpdate and the data in one write
  EXPECT_EQ(ReadString(*h.client, 4), "down");
  ASSERT_FALSE(h.server->Write(Bytes("more")));
  EXPECT_EQ(ReadString(*h.client, 4), "more");
  ASSERT_FALSE(h.client->Write(Bytes("z")));
  EXPECT_EQ(ReadString(*h.server, 1), "z");
  (void)h.server->Close();
  (void)h.client->Close();
}

// How a connection fails on ReadReady; the failure stays.
TEST(RealityServerTLS, ReadReadyFailures) {
  const struct {
    const char* name;
    std::vector<uint8_t> raw;  // written under the client's TLS; none: the case's own action
    bool closeNotify, endInRecord;
    const char* want;  // part of the error text; null: end of stream
  } cases[] = {
      {"close_notify", {}, true, false, nullptr},
      {"end inside a record", {}, false, true, nullptr},
      {"unprotected record", {0x16, 3, 3, 0, 1, 0}, false, false, "unprotected record"},
      {"record that does not open", std::vector<uint8_t>{0x17, 3, 3, 0, 20}, false, false, ""},
      {"record too long", {0x17, 3, 3, 0x41, 0x01}, false, false, "too long"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Handshaken h = RunHandshake(false, true);
    EXPECT_FALSE(h.clientErr || h.serverErr);
    if (h.clientErr || h.serverErr) continue;
    if (tc.closeNotify) (void)h.client->Close();
    if (tc.endInRecord) {
      h.clientTap->cut = 7;
      EXPECT_FALSE(h.client->Write(Bytes("abc")));
      EXPECT_FALSE(h.clientTap->socket().CloseWrite());
    }
    if (!tc.raw.empty()) {
      std::vector<uint8_t> raw = tc.raw;
      if (raw[0] == 0x17 && raw[3] == 0) raw.resize(raw.size() + 20, 0);  // a body of zeros
      EXPECT_FALSE(h.clientTap->socket().Write(raw));
    }
    uint8_t buf[64];
    base::Result<size_t> got = size_t{0};
    for (int i = 0; i < 10 && got.ok() && *got == 0; i++) {
      EXPECT_TRUE(Readable(h.server->ReadyFd()));
      got = h.server->ReadReady(buf, true);
    }
    EXPECT_FALSE(got.ok());
    if (got.ok()) continue;
    if (tc.want == nullptr) {
      EXPECT_TRUE(base::Is(got.error(), tc.endInRecord ? base::ErrUnexpectedEOF : base::ErrEOF)) << got.error().text();
    } else {
      EXPECT_NE(got.error().text().find(tc.want), std::string::npos) << got.error().text();
    }
    auto again = h.server->ReadReady(buf, false);
    EXPECT_TRUE(!again.ok() && again.error().text() == got.error().text());
    (void)h.server->Close();
    (void)h.client->Close();
  }
}

}  // namespace
}  // namespace halvik::transport
