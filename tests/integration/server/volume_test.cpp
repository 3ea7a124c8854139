// Volume accounting against halvik-server as a process: the bytes of each session are added
// to its subscription when it ends, a subscription with 10 MB carries about that much and is
// then refused with "no volume" (relays reset, the account shows it), and the figures survive
// a restart of the server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "local_services.h"
#include "server/named.h"
#include "server/store.h"
#include "server_process.h"
#include "session_client.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::connect;
using testing::serverProcess;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The subscription's used bytes once they have grown past before (within 10 s), or as they are.
int64_t usedAfter(store& db, const std::string& sub, int64_t before) {
  const auto until = base::Now() + 10s;
  int64_t used = before;
  while (base::Now() < until) {
    used = db.findSubscription(sub)->usedBytes;
    if (used > before) break;
    std::this_thread::sleep_for(20ms);
  }
  return used;
}

TEST(Volume, ASubscriptionCarriesItsVolumeAndIsThenRefused) {
  serverProcess srv;
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  testing::upperService upper;
  {
    auto db = store::Open(srv.db);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_FALSE((*db)->addSubscription({"ten", std::vector<uint8_t>(16, 5), unixNow() + 86400, 10, false, false}));
  }
  auto db = std::move(*store::Open(srv.db));
  const auto phone = testing::randomKeyPair();
  const std::string credential = "ten:" + base::EncodeBase64URL(std::vector<uint8_t>(16, 5));
  {
    auto s = connect(srv, "tcp", phone);
    ASSERT_TRUE(s);
    auto reg = ask(*s, "halvik:register", credential);
    ASSERT_FALSE(reg.err) << reg.err.text();
    s->Close();
    s->waitTasks();
  }
  const int64_t afterRegistration = usedAfter(*db, "ten", 0);
  EXPECT_GT(afterRegistration, 0) << "the registering session's bytes count too";

  // Sessions of 1 MB each way until the server refuses the relay.
  const std::string chunk(1'000'000, 'a');
  int64_t used = afterRegistration;
  bool refused = false;
  for (int i = 0; i < 12 && !refused; ++i) {
    auto s = connect(srv, "tcp", phone);
    ASSERT_TRUE(s);
    auto r = ask(*s, upper.addr(), chunk);
    if (r.resetCode() == kResetNoVolume) {
      refused = true;
    } else {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.answer.size(), chunk.size());
    }
    s->Close();
    s->waitTasks();
    if (!refused) used = usedAfter(*db, "ten", used);
  }
  ASSERT_TRUE(refused) << "still carrying after " << used << " bytes";
  EXPECT_GE(used, 10'000'000);
  EXPECT_LT(used, 12'500'000);  // about the volume: one session's worth past it at most

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto s = connect(srv, "udp", phone);
    ASSERT_TRUE(s);
    EXPECT_EQ(ask(*s, upper.addr(), "x").resetCode(), kResetNoVolume);
    auto acct = nlohmann::json::parse(ask(*s, "halvik:account", "").answer, nullptr, false);
    EXPECT_EQ(acct["volume_mb"], 0) << acct.dump();
    EXPECT_EQ(acct["active"], false) << acct.dump();
    EXPECT_EQ(ask(*s, "halvik:register", credential).resetCode(), kResetNoVolume);
    s->Close();
    s->waitTasks();
  };
  check("before a restart");
  EXPECT_EQ(srv.stop(), 0) << srv.log();
  const int64_t beforeRestart = db->findSubscription("ten")->usedBytes;
  srv.start();
  ASSERT_FALSE(srv.tcp.empty()) << srv.log();
  check("after a restart");
  EXPECT_GE(db->findSubscription("ten")->usedBytes, beforeRestart);
}

}  // namespace
}  // namespace halvik::server
