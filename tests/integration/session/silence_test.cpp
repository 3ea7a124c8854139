// The send task removes a path that stops answering while data is in flight, and the session
// lives on over its other path.
#include <gtest/gtest.h>

#include <mutex>

#include "../../unit/session/mem_conn.h"
#include "session/session.h"

namespace halvik::session {
namespace {

using namespace std::chrono_literals;
using testing::keyPair;
using testing::memConn;

TEST(Silence, QuietPathIsRemovedAndDataMovesOn) {
  auto keys = keyPair(30);
  std::mutex mu;
  std::vector<std::string> downs;
  // An idle path is only found silent once it carries something again: a keep-alive.
  Config cfg{.KeepAlive = 1s, .NoPadding = true};
  cfg.OnPath = [&](const std::string& label, bool up, const base::Error& err) {
    std::lock_guard lk(mu);
    if (!up) downs.push_back(label + ": " + err.text());
  };
  auto client = newSession(keys.first, true, 8 << 20, cfg);
  auto server = newSession(keys.second, false, 8 << 20, Config{.NoPadding = true});
  auto [c1, s1] = memConn::pipe(transport::Kind::Datagram);
  auto [c2, s2] = memConn::pipe(transport::Kind::Datagram);
  server->addPath(s1, keys.second, "one", true, false);
  server->addPath(s2, keys.second, "two", true, false);
  client->addPath(c1, keys.first, "one", true, false);
  auto st = *client->OpenStream("x:1");
  auto peer = server->Accept();
  ASSERT_NE(peer, nullptr);
  // Path "one" turns into a black hole in both directions; then data is written.
  c1->dropEvery(1);
  s1->dropEvery(1);
  client->addPath(c2, keys.first, "two", true, false);
  std::vector<uint8_t> data(200'000, 7);
  std::thread w([&] { st->Write(data); st->CloseWrite(); });
  std::vector<uint8_t> got, buf(1 << 16);
  for (;;) {
    auto r = peer->Read(buf);
    if (r.n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  w.join();
  EXPECT_EQ(got, data);
  auto until = base::Now() + 8s;
  while (base::Now() < until) {
    {
      std::lock_guard lk(mu);
      if (!downs.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(downs, std::vector<std::string>{"one: path silent"});
  }
  EXPECT_EQ(client->NumPaths(), 1);
  EXPECT_FALSE(client->Done().IsSet());
  client->Close();
  server->Close();
  client->waitTasks();
  server->waitTasks();
}

}  // namespace
}  // namespace halvik::session
