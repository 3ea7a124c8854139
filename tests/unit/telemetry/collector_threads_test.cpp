// The collector used from many threads at once: events, info updates, identifier reads and
// two uploaders race, and every event reaches the server exactly once, whole.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "collector_rig.h"
#include "fake_log_server.h"

namespace halvik::telemetry {
namespace {

using testing::collectorRig;
using testing::confirmAll;
using testing::fakeLogServer;

using Threads = collectorRig;

TEST_F(Threads, EveryEventIsUploadedOnceWhileEverythingRuns) {
  col->SetEnabled(true);
  constexpr int kWriters = 4, kEach = 250;
  std::mutex uploadedMu;
  std::vector<std::vector<uint8_t>> uploaded;
  std::atomic<bool> writing{true};

  auto uploadOnce = [&] {
    auto server = std::make_shared<fakeLogServer>(confirmAll);
    auto n = col->Upload([&]() -> base::Result<tun::StreamPtr> { return tun::StreamPtr(server); });
    EXPECT_TRUE(n.ok()) << n.error().text();
    std::lock_guard lk(uploadedMu);
    if (n.ok() && *n > 0) uploaded.insert(uploaded.end(), server->got.records.begin(), server->got.records.end());
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        col->Event("stats", {{"count", w * kEach + i}, {"note", std::string(static_cast<size_t>(i) * 37 % 3000, 'n')}});
    });
  std::thread info([&] {
    for (int i = 0; writing; ++i) {
      col->SetInfo({{"app", std::to_string(i)}});
      EXPECT_EQ(col->InstallID().size(), 16u);
    }
  });
  // Two uploaders at once, as a control request and the engine's upload task may be.
  std::vector<std::thread> uploaders;
  for (int u = 0; u < 2; ++u)
    uploaders.emplace_back([&] {
      while (writing) uploadOnce();
    });
  for (auto& t : threads) t.join();
  writing = false;
  info.join();
  for (auto& t : uploaders) t.join();
  uploadOnce();

  std::set<int> seen;
  for (const auto& sealed : uploaded) {
    auto r = openRecord(sealed);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(seen.insert((*r)["count"].get<int>()).second) << "uploaded twice: " << (*r)["count"];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_TRUE(segmentNames().empty());
}

}  // namespace
}  // namespace halvik::telemetry
