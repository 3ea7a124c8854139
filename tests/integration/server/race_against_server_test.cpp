// The client race against one in-process server over UDP and TCP at once: one session wins,
// and the session the other transport made on the server ends with CLOSE "unused", while
// that transport joins the winner as a second path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "server/server.h"
#include "server_process.h"
#include "session/race.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// The first dials of two transports return together, so that neither handshake can win before
// the other has its connection. A handshake is never cut once its connection is dialled, so
// the loser always makes a session on the server; the product gives no such promise for a dial
// that the winner overtakes, which is only cancelled. Later dials (joins) pass straight through.
class pairedFirstDials {
 public:
  struct dialer : transport::Racer {
    dialer(std::shared_ptr<const transport::Dialer> inner, std::shared_ptr<pairedFirstDials> pair)
        : inner(std::move(inner)), pair(std::move(pair)) {}
    base::Result<std::unique_ptr<transport::Conn>> Dial(const base::Context& ctx) const override {
      auto c = inner->Dial(ctx);
      if (!first.exchange(true)) pair->arrive();
      return c;
    }
    int Flows() const override {
      auto* r = dynamic_cast<const transport::Racer*>(inner.get());
      return r ? r->Flows() : 1;
    }
    const std::shared_ptr<const transport::Dialer> inner;
    const std::shared_ptr<pairedFirstDials> pair;
    mutable std::atomic<bool> first{false};
  };

 private:
  void arrive() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return arrived_ >= 2; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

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
    auto pair = std::make_shared<pairedFirstDials>();
    auto s = session::ClientMulti(base::Context::Background(),
                                  {{std::make_shared<pairedFirstDials::dialer>(udp, pair), "udp"},
                                   {std::make_shared<pairedFirstDials::dialer>(tcp, pair), "tcp"}},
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
  // the round is over: a datagram race tells its late winner once its grace has passed.
  auto unused = [&] {
    std::lock_guard lk(linesMu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find("closed by peer: unused") != std::string::npos;
    return n;
  };
  const base::Time until = base::Now() + session::raceSchedule{}.grace + 10s;
  while (unused() < 3 && base::Now() < until) std::this_thread::sleep_for(10ms);
  (*srv)->Stop();
  base::SetLogSink(nullptr);
  // A datagram race that waited long for its first flow may have a second flow's session too.
  EXPECT_GE(unused(), 3u) << "a loser in each of 3 rounds";
}

}  // namespace
}  // namespace halvik::server
