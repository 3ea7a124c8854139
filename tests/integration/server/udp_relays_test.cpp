// Many UDP flows through one session to halvik-server as a process: each new flow is answered,
// the server's threads stay flat however many flows are open, and the session's end closes
// them; the figures of a new flow's first answer (open, query, answer) are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "core/session_stream.h"
#include "local_services.h"
#include "process_usage.h"
#include "server_process.h"
#include "session_client.h"
#include "tun/flow.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerUDPRelays, TwoThousandFlowsAreAnsweredWithTheServersThreadsFlat) {
  testing::serverProcess srv("127.0.0.1:9", R"("max_streams":2500,)");
  ASSERT_FALSE(srv.udp.empty()) << srv.log();
  testing::udpEcho echo;
  auto s = testing::connect(srv, "udp", srv.client);
  ASSERT_TRUE(s);
  // Settled: the session's own threads are there.
  auto warm = s->OpenStream("udp:" + echo.addr());
  ASSERT_TRUE(warm.ok());
  (*warm)->Close();
  std::this_thread::sleep_for(200ms);
  const long before = testing::procThreads(srv.pid), descriptors = testing::procDescriptors(srv.pid);
  ASSERT_GT(before, 0);

  constexpr size_t kFlows = 2000;
  std::vector<std::shared_ptr<session::Stream>> open;
  std::vector<double> micros;
  std::vector<uint8_t> frame(tun::kMaxDatagram);
  long most = before;
  size_t answered = 0;
  const std::string query = "a query of one flow";
  for (size_t i = 0; i < kFlows; i++) {
    const base::Time start = base::Now();
    auto st = s->OpenStream("udp:" + echo.addr());
    if (!st.ok()) continue;
    core::sessionStream u(*st);
    if (tun::WriteFrame(u, std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size()))) continue;
    auto got = tun::ReadFrame(u, frame);
    if (got.ok() && std::string(got->begin(), got->end()) == query) {
      answered++;
      micros.push_back(std::chrono::duration<double, std::micro>(base::Now() - start).count());
    }
    open.push_back(*st);
    if (i % 50 == 0) most = std::max(most, testing::procThreads(srv.pid));
  }
  most = std::max(most, testing::procThreads(srv.pid));
  EXPECT_EQ(answered, kFlows);
  // A flow holds no thread of the server once it has started.
  EXPECT_LE(most, before + 16) << most << " threads with up to " << kFlows << " flows open, " << before
                               << " before";
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    const double median = micros[micros.size() / 2], p99 = micros[micros.size() * 99 / 100];
    std::cout << "new flow to first answer: median " << median << " us, p99 " << p99 << " us; server threads "
              << before << " before, at most " << most << " with the flows open\n";
    RecordProperty("median_us", int(median));
    RecordProperty("p99_us", int(p99));
    RecordProperty("threads_most", int(most));
  }
  // The session's end closes the flows still open, well before their idle time-out (2 s).
  s->Close();
  s->waitTasks();
  EXPECT_TRUE(testing::waitUntil(1000ms, [&] { return testing::procDescriptors(srv.pid) <= descriptors; }))
      << testing::procDescriptors(srv.pid) << " descriptors, " << descriptors << " before";
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

}  // namespace
}  // namespace halvik::server
