// Many control clients at once while tunnels come and go: every answer is one JSON line and
// nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "base/log.h"
#include "helper/listen.h"
#include "helper/tunnel.h"
#include "support/helper_fakes.h"
#include "support/line_exchange.h"

namespace halvik::helper {
namespace {

using namespace std::chrono_literals;

using testing::v1Config;

std::string startLine() {
  return base::WriteJSON(base::JSON{{"op", "start"}, {"uri", v1Config("load").URI()}});
}

// One exchange; the answer text ("" when the connection failed).
std::string roundTrip(const std::string& sock, const std::string& line) {
  // The empty string needs no handling of its own: it is neither "{}\n" nor one line, so both
  // callers count it as bad.
  auto got = halvik::testing::exchangeLine(sock, line);
  return got.ok() ? *got : "";
}

TEST(ControlLoad, ManyClientsWhileTunnelsComeAndGo) {
  base::SetLogSink([](std::string_view) {});
  // The process id keeps simultaneous runs apart; the removal below clears what an earlier process
  // with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvik-load-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testing::fakeWorld world;
  // The stop delay widens the window in which status and places requests meet a tunnel that is
  // going down.
  world.prepare = [](testing::fakeEngine& e) {
    e.stopDelay = 2ms;
    e.setAnswer("halvik:place", std::string("{\"places\":[\"de\"]}"));
  };
  auto h = std::make_shared<helper>(world.make(dir.string()));
  const std::string sock = (dir / "helper.sock").string();
  auto l = base::ListenUnix(sock);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::thread serving([&] { serve(h, *l); });

  constexpr int kClients = 200, kEach = 4;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, answered{0}, startStops{0};
  // The only thread that starts and stops tunnels while clients are running, strictly in turn, so
  // each of its requests has to succeed with "{}". A comparison that fails adds 1 to bad.
  std::thread lifecycle([&] {
    const std::string start = startLine();
    while (!done) {
      bad += roundTrip(sock, start) != "{}\n";
      bad += roundTrip(sock, R"({"op":"stop"})") != "{}\n";
      startStops++;
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&, i] {
      for (int k = 0; k < kEach; k++) {
        // Client 0 asks status, places, status, places and client 1 begins with places, so both
        // kinds are in flight together.
        const bool status = (i + k) % 2 == 0;
        std::string got = roundTrip(sock, status ? R"({"op":"status"})" : R"({"op":"places"})");
        // Accepts a single line feed in last position only. The empty check has to come first:
        // size() - 1 would wrap round to npos, equal what find returns, and pass.
        auto j = got.empty() || got.find('\n') != got.size() - 1
                     ? base::Result<base::OrderedJSON>(base::New("not one line"))
                     : base::ParseJSON(got);
        // A places request may arrive between a stop and the next start, so "not connected" is a
        // right answer to it. Status has to work in either state.
        const bool ok = j.ok() && j->is_object() &&
                        (status ? j->contains("status") && j->contains("v")
                                : j->contains("places") || j->value("err", "") == "not connected");
        if (!ok) bad++;
        // Raised after bad, so once the count reaches 200 * 4 = 800 every answer has also been
        // judged.
        answered++;
      }
    });
  }
  // Bounded: every client is answered well within the exchange deadline.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (answered < kClients * kEach && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const bool finished = answered == kClients * kEach;
  done = true;
  if (!finished) {
    // A deadlock: say so rather than hang on the joins.
    std::fprintf(stderr, "deadlock: answered %d of %d\n", answered.load(), kClients * kEach);
    std::abort();
  }
  for (auto& t : clients) t.join();
  lifecycle.join();
  // The lifecycle thread has been joined, so no later start can bring up another engine.
  stop(*h, "user");
  l->Close();
  serving.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(startStops, 0);
  // Exactly one stop for each engine: 0 would mean a tunnel left running, 2 one that was taken
  // down twice.
  for (size_t i = 0; i < world.engineCount(); i++) EXPECT_EQ(world.engine(i)->stops, 1) << i;
  h.reset();
  base::SetLogSink({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvik::helper
