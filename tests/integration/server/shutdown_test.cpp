// halvik-server stopped with SIGTERM while its clients transfer: it exits 0 within 5 s, and
// every client session ends with the server's CLOSE rather than a time-out.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket.h"
#include "process_usage.h"
#include "server_process.h"
#include "session_client.h"
#include "session/race.h"
#include "support/slowdown.h"
#include "support/tcp_service.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// Reads and discards whatever its connections send.
class sinkService {
 public:
  std::string addr() const { return svc_.addr(); }
  std::atomic<uint64_t> received{0};

 private:
  halvik::testing::tcpService svc_{[this](base::Socket& s) {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto n = s.Read(buf);
      if (!n) break;
      received += *n;
    }
  }};
};

TEST(ServerShutdown, SIGTERMDuringTransfersClosesEverySessionAndExitsZero) {
  testing::serverProcess srv;
  ASSERT_FALSE(srv.reality.empty()) << srv.log();
  sinkService sink;

  struct client {
    std::string kind;
    std::shared_ptr<session::Session> s;
    std::vector<std::thread> writers;
  };
  std::vector<client> clients;
  for (const char* kind : {"udp", "tcp", "reality"}) {
    SCOPED_TRACE(kind);
    session::Config cfg;
    cfg.HandshakeTimeout = 5s * halvik::testing::kSlowdown;
    auto s = session::ClientMulti(base::Context::Background(), testing::dialsFor(srv, kind), srv.key.Public, srv.client, cfg);
    ASSERT_TRUE(s.ok()) << s.error().text();
    client c{kind, *s, {}};
    for (int i = 0; i < 2; i++) {
      auto st = (*s)->OpenStream(sink.addr());
      ASSERT_TRUE(st.ok());
      c.writers.emplace_back([st = *st] {  // writes until the session ends
        std::vector<uint8_t> chunk(32 << 10, 0x33);
        while (!st->Write(chunk).err) {
        }
      });
    }
    clients.push_back(std::move(c));
  }
  const uint64_t start = sink.received;
  ASSERT_TRUE(testing::waitUntil(10s * halvik::testing::kSlowdown, [&] { return sink.received > start + (4 << 20); }))
      << "no transfer under way";

  const auto stopAt = std::chrono::steady_clock::now();
  const int status = srv.stop(5s * halvik::testing::kSlowdown);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  std::printf("stopped in %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  const std::string log = srv.log();
  EXPECT_EQ(status, 0) << log.substr(0, 4000);
  EXPECT_NE(log.find("stopping on signal 15"), std::string::npos);
  EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log.substr(0, 8000);

  for (client& c : clients) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(c.s->Done().WaitUntil(base::Now() + 5s)) << "the session did not end; server log:\n" << log.substr(0, 6000);
    EXPECT_TRUE(c.s->Err().text().starts_with("closed by peer")) << c.s->Err().text();
    for (auto& w : c.writers) w.join();
    c.s->waitTasks();
  }
}

}  // namespace
}  // namespace halvik::server
