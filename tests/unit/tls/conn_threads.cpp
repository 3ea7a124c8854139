// A connection used from several threads: a reader that answers the server's KeyUpdate while
// a writer sends, and a Close that wakes a blocked Read.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/socket.h"
#include "unit/tls/trace_client.h"

namespace halvik::tls {
namespace {

using namespace testing;

Config AcceptAnyCertificate() {
  Config cfg;
  cfg.VerifyCertificates = [](const std::vector<ByteView>&) { return base::Error(); };
  return cfg;
}

// A client over a socket pair whose server end has sent the trace's handshake flight and is
// then left to the test.
struct SocketPairClient {
  base::Socket server;
  std::unique_ptr<Conn> conn;
};

void HandshakeOverSocketPair(const nlohmann::json& t, SocketPairClient& c) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  c.server = base::Socket(fds[1]);
  Bytes in = Hex(t["messages"]["server_hello_record"]);
  Bytes flight = Hex(t["records"]["server_handshake_flight"]["record"]);
  in.insert(in.end(), flight.begin(), flight.end());
  ASSERT_FALSE(c.server.Write(in));
  c.conn = std::make_unique<Conn>(std::make_unique<base::SocketStream>(base::Socket(fds[0])),
                                  AcceptAnyCertificate());
  c.conn->SetHello(TraceHello(t));
  ASSERT_FALSE(c.conn->Handshake());
}

// The KeyUpdate answer lands between the writer's records, and every record the client sent
// opens under the key in force at its place in the stream.
TEST(ConnThreads, KeyUpdateAnswerInterleavesWithWrites) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  ServerWriter s(t);
  for (int i = 0; i < 50; i++) s.data("r");
  s.record(0x16, {24, 0, 0, 1, 1}).rekey();
  for (int i = 0; i < 50; i++) s.data("s");
  s.record(0x15, {1, 0});
  TraceRun run = RunTrace(t, {}, {}, &s.out);
  ASSERT_FALSE(run.err) << run.err.text();

  constexpr int kWrites = 200;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; i++) {
      uint8_t b = static_cast<uint8_t>(i);
      ASSERT_FALSE(run.conn->Write({&b, 1}));
    }
  });
  std::string got;
  uint8_t buf[16];
  for (;;) {
    auto n = run.conn->Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  writer.join();
  EXPECT_EQ(got, std::string(50, 'r') + std::string(50, 's'));

  auto recs = ClientRecords(t, run.stream->written);
  ASSERT_EQ(recs.size(), size_t(kWrites + 1));
  int next = 0, updates = 0;
  for (const auto& [type, content] : recs) {
    if (type == 0x16) {
      EXPECT_EQ(ToHex(content), "1800000100");
      updates++;
      continue;
    }
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0], static_cast<uint8_t>(next++));
  }
  EXPECT_EQ(updates, 1);
}

TEST(ConnThreads, CloseWakesABlockedRead) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  // The server's side of the handshake, then silence.
  SocketPairClient c;
  ASSERT_NO_FATAL_FAILURE(HandshakeOverSocketPair(t, c));
  base::Socket& server = c.server;
  Conn& conn = *c.conn;

  base::Error readErr;
  std::thread reader([&] {
    uint8_t b[8];
    auto n = conn.Read(b);
    readErr = n.ok() ? base::New("read returned data") : n.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(conn.Close());
  reader.join();
  EXPECT_TRUE(base::Is(readErr, base::ErrClosed)) << readErr.text();

  // The server saw the client's Finished and then its close_notify.
  Bytes got(4096);
  size_t total = 0;
  for (;;) {
    auto n = server.Read(std::span<uint8_t>(got).subspan(total));
    if (!n) break;
    total += *n;
  }
  got.resize(total);
  const size_t fin = Hex(t["messages"]["client_hello_record"]).size() + Hex(t["records"]["client_finished"]["record"]).size();
  ASSERT_EQ(got.size(), fin + 24);
  auto recs = ClientRecords(t, got);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, 0x15);
  EXPECT_EQ(ToHex(recs[0].second), "0100");
}

// A Read deadline that passes in the middle of a record leaves the connection usable.
TEST(ConnThreads, ReadDeadlineInsideARecord) {
  HALVIK_REQUIRE_SHARED();
  auto t = Trace();
  SocketPairClient c;
  ASSERT_NO_FATAL_FAILURE(HandshakeOverSocketPair(t, c));
  base::Socket& server = c.server;
  Conn& conn = *c.conn;

  ServerWriter s(t);
  s.data("after the pause");
  ASSERT_FALSE(server.Write(ByteView(s.out).first(9)));
  ASSERT_FALSE(conn.SetDeadline(base::Now() + std::chrono::milliseconds(20)));
  uint8_t buf[64];
  auto n = conn.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrDeadlineExceeded)) << n.error().text();

  ASSERT_FALSE(server.Write(ByteView(s.out).subspan(9)));
  ASSERT_FALSE(conn.SetDeadline(base::Time{}));
  n = conn.Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "after the pause");
}

TEST(ConnThreads, HandshakeEndsAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::Socket silent(fds[1]);
  Conn conn(std::make_unique<base::SocketStream>(base::Socket(fds[0])), AcceptAnyCertificate());
  // Long enough for the hello to be built and sent on a loaded machine.
  ASSERT_FALSE(conn.SetDeadline(base::Now() + std::chrono::milliseconds(500)));
  base::Error err = conn.Handshake();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  // The hello went out before the wait.
  uint8_t head[5];
  ASSERT_FALSE(silent.SetDeadline(base::Now() + std::chrono::seconds(5)));
  ASSERT_FALSE(silent.ReadFull(head));
  EXPECT_EQ(head[0], 0x16);
}

}  // namespace
}  // namespace halvik::tls
