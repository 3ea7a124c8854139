// Stream relays to a destination that accepts and then never reads: the relays end when the
// client's session ends, and on their own after the relay write time-out while it goes on;
// the server gives back its threads and descriptors and stops at once on SIGTERM.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/socket.h"
#include "local_services.h"
#include "process_usage.h"
#include "server_process.h"
#include "session/race.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// Accepts connections and keeps them open without reading a byte.
class deafService {
 public:
  deafService() : l_(std::move(*base::ListenTCP("127.0.0.1:0"))) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_.Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        held_.push_back(std::move(*c));
      }
    });
  }
  ~deafService() {
    l_.Close();
    t_.join();
    for (auto& c : held_) c.Close();
  }
  std::string addr() const { return l_.Addr(); }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  base::Listener l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<base::Socket> held_;
};

std::shared_ptr<session::Session> tcpSession(const testing::serverProcess& srv) {
  auto d = std::make_shared<transport::TCP>();
  d->Addr = srv.tcp;
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), {{d, "tcp"}}, srv.key.Public, srv.client, cfg);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? *s : nullptr;
}

// Writers that each push 20 MB into a stream to dest until the stream or session fails.
std::vector<std::thread> flood(session::Session& s, const std::string& dest, int streams) {
  std::vector<std::thread> writers;
  for (int i = 0; i < streams; i++) {
    auto st = s.OpenStream(dest);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) break;
    writers.emplace_back([st = *st] {
      std::vector<uint8_t> chunk(64 << 10, 0x5a);
      for (int sent = 0; sent < (20 << 20) / int(chunk.size()); sent++)
        if (st->Write(chunk).err) return;
      st->Close();
    });
  }
  return writers;
}

struct usage {
  long threads, fds;
};
usage usageOf(pid_t pid) { return {testing::procThreads(pid), testing::procDescriptors(pid)}; }

TEST(ServerStalledDestination, RelaysEndWithTheirSessionAndTheServerStops) {
  testing::serverProcess srv;  // the relay write time-out stays at its 30 s
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  deafService deaf;
  auto s = tcpSession(srv);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(500ms);
  const usage before = usageOf(srv.pid);

  auto writers = flood(*s, deaf.addr(), 10);
  ASSERT_TRUE(testing::waitUntil(10s, [&] { return deaf.accepted() == 10; }));
  std::this_thread::sleep_for(2s);  // the relays fill the destination's buffers and block
  const usage during = usageOf(srv.pid);
  EXPECT_GE(during.fds, before.fds + 10) << "relays did not start";

  s->Close();
  for (auto& w : writers) w.join();
  s->waitTasks();
  const bool settled = testing::waitUntil(5s * halvik::testing::kSlowdown, [&] {
    usage now = usageOf(srv.pid);
    return now.threads <= before.threads && now.fds <= before.fds;
  });
  const usage after = usageOf(srv.pid);
  std::printf("server threads %ld, %ld, %ld; descriptors %ld, %ld, %ld (before, blocked, after)\n",
              before.threads, during.threads, after.threads, before.fds, during.fds, after.fds);
  EXPECT_TRUE(settled) << "threads " << after.threads << " (" << before.threads << " before), descriptors "
                       << after.fds << " (" << before.fds << " before)";

  // Blocked relays again, this time with the session still open when SIGTERM comes.
  auto again = tcpSession(srv);
  ASSERT_TRUE(again);
  auto more = flood(*again, deaf.addr(), 4);
  ASSERT_TRUE(testing::waitUntil(10s, [&] { return deaf.accepted() == 14; }));
  std::this_thread::sleep_for(1s);
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(srv.stop(5s * halvik::testing::kSlowdown), 0) << srv.log().substr(0, 4000);
  std::printf("stopped in %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - stopAt).count());
  for (auto& w : more) w.join();
  EXPECT_TRUE(again->Done().WaitUntil(base::Now() + 5s));
  again->waitTasks();
}

TEST(ServerStalledDestination, RelayGivesUpOnADestinationThatStopsReading) {
  testing::serverProcess srv("127.0.0.1:9", R"("relay_write_s":2,)");
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  deafService deaf;
  testing::upperService upper;
  auto s = tcpSession(srv);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(500ms);
  const usage before = usageOf(srv.pid);

  auto writers = flood(*s, deaf.addr(), 3);
  ASSERT_TRUE(testing::waitUntil(10s, [&] { return deaf.accepted() == 3; }));
  // The session stays up; the relays fail their writes after 2 s without headway.
  const bool settled = testing::waitUntil(15s * halvik::testing::kSlowdown, [&] {
    usage now = usageOf(srv.pid);
    return now.threads <= before.threads && now.fds <= before.fds;
  });
  EXPECT_TRUE(settled) << "threads " << usageOf(srv.pid).threads << " (" << before.threads << " before)";
  EXPECT_FALSE(s->Done().IsSet());

  auto st = s->OpenStream(upper.addr());
  ASSERT_TRUE(st.ok());
  const std::string body = "still served";
  (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (*st)->CloseWrite();
  std::string got;
  std::vector<uint8_t> buf(256);
  for (auto r = (*st)->Read(buf); r.n > 0; r = (*st)->Read(buf)) got.append(reinterpret_cast<char*>(buf.data()), r.n);
  EXPECT_EQ(got, "STILL SERVED");

  s->Close();
  for (auto& w : writers) w.join();
  s->waitTasks();
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace halvik::server
