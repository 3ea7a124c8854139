// The client race against one in-process server over UDP and TCP at once: one session wins,
// and the session the other transport made on the server ends with CLOSE "unused", while
// that transport joins the winner as a second path.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "server/server.h"
#include "server_process.h"
#include "session/race.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

TEST(RaceAgainstServer, LoserSessionEndsAndItsTransportJoins) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  ServerConfig cfg;
  cfg.udp = {"127.0.0.1:0"};
  cfg.tcp = {"127.0.0.1:0"};
  cfg.key = testing::randomKeyPair();
  cfg.open = true;
  auto srv = Server::Start(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto udp = std::make_shared<transport::UDP>();
    udp->Addr = (*srv)->UDPAddrs()[0];
    auto tcp = std::make_shared<transport::TCP>();
    tcp->Addr = (*srv)->TCPAddrs()[0];
    auto s = session::ClientMulti(base::Context::Background(), {{udp, "udp"}, {tcp, "tcp"}},
                                  cfg.key.Public, testing::randomKeyPair(), session::Config{});
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (int i = 0; i < 300 && ((*srv)->Sessions() != 1 || (*s)->NumPaths() != 2); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*srv)->Sessions(), 1u);
    EXPECT_EQ((*s)->NumPaths(), 2);
    (*s)->Close();
    (*s)->waitTasks();  // its threads end before the next round and before the process exits
    for (int i = 0; i < 300 && (*srv)->Sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*srv)->Sessions(), 0u);
  }
  // A loser's session starts on the server only with the client's CLOSE, which may come after
  // the round is over.
  auto unused = [&] {
    std::lock_guard lk(linesMu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find("closed by peer: unused") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 300 && unused() == 0; ++i) std::this_thread::sleep_for(10ms);
  (*srv)->Stop();
  base::SetLogSink(nullptr);
  // Both transports answer on loopback, so the loser's session is told in most rounds.
  EXPECT_GE(unused(), 1u) << "of 3 rounds";
}

}  // namespace
}  // namespace halvik::server
