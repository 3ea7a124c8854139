// halvik-server under a process limit that its user reaches: a session or a REALITY connection
// that gets no thread is refused and logged, the process stays up, and once sessions end it
// serves new ones over every transport again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "base/context.h"
#include "base/socket.h"
#include "local_services.h"
#include "process_usage.h"
#include "server_process.h"
#include "session_client.h"
#include "support/slowdown.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

// Threads that the server's user may run in all: some above what the idle server holds.
constexpr int kThreadLimit = 30;

// The user the server runs as. The kernel counts the limit over every process of the user, so
// it is one of this test's own: a shared one (nobody also owns the PostgreSQL clusters of the
// store tests, which may run meanwhile) would let other processes take the server's threads.
// No user of the system has it, and the test process's own id keeps concurrent runs apart.
uid_t ownUser() { return uid_t(2000000000u + unsigned(::getpid())); }

// What starts the server as that user under the limit.
std::vector<std::string> limitedLauncher() {
  const std::string user = std::to_string(ownUser());
  return {"/usr/bin/prlimit", "--nproc=" + std::to_string(kThreadLimit), "/usr/bin/setpriv", "--reuid=" + user,
          "--regid=" + user, "--clear-groups", "--"};
}

// Why the limit cannot be set up here, or empty.
std::string cannotLimit() {
  if (::geteuid() != 0) return "needs root to run the server as another user (root ignores the limit)";
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
  if (::getpwuid(ownUser())) return "user " + std::to_string(ownUser()) + " exists";
  return "";
}

// A session over transport, or none when the server refuses it (as it may under the limit).
std::shared_ptr<session::Session> tryConnect(const testing::serverProcess& srv, const std::string& transport) {
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), testing::dialsFor(srv, transport), srv.key.Public,
                                srv.client, cfg);
  return s.ok() ? *s : nullptr;
}

std::string upperDigest(session::Session& s, const std::string& dest, const std::string& body) {
  testing::exchangeResult r = testing::ask(s, dest, body);
  if (r.err) return "error: " + r.err.text();
  return testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>(r.answer.data()), r.answer.size()));
}

TEST(ServerThreadLimit, SessionsAndConnectionsWithoutAThreadAreRefusedAndServingResumes) {
  if (const std::string why = cannotLimit(); !why.empty()) GTEST_SKIP() << why;
  testing::serverProcess srv("127.0.0.1:9", "", "", {}, limitedLauncher());
  ASSERT_FALSE(srv.udp.empty() || srv.reality.empty()) << srv.log();
  testing::upperService upper;
  const std::string abc = testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3));
  std::printf("server threads when idle: %ld of %d\n", testing::procThreads(srv.pid), kThreadLimit);

  // Sessions until the threads run out; each live one also holds a relay stream.
  std::vector<std::shared_ptr<session::Session>> held;
  int carried = 0;
  for (int i = 0; i < 12; i++) {
    auto s = tryConnect(srv, i % 2 ? "tcp" : "udp");
    if (!s) continue;
    if (upperDigest(*s, upper.addr(), "abc") == abc) carried++;
    held.push_back(s);
  }
  // REALITY visitors while no thread is left.
  std::vector<base::Socket> visitors;
  for (int i = 0; i < 20; i++)
    if (auto c = base::DialTCP(base::Context::Background(), srv.reality)) visitors.push_back(std::move(*c));
  std::this_thread::sleep_for(500ms);
  const std::string pressed = srv.log();
  std::printf("sessions that carried bytes: %d of 12; server threads %ld\n", carried,
              testing::procThreads(srv.pid));
  EXPECT_TRUE(srv.alive()) << pressed.substr(0, 4000);
  EXPECT_GT(carried, 0);
  EXPECT_LT(carried, 12) << "the limit never bit";
  EXPECT_NE(pressed.find("no thread for a"), std::string::npos) << pressed.substr(0, 4000);
  EXPECT_NE(pressed.find("reality server: no thread for a connection"), std::string::npos) << pressed.substr(0, 4000);
  EXPECT_EQ(pressed.find("terminate called"), std::string::npos);

  // The pressure goes: every transport serves again.
  for (auto& s : held) {
    s->Close();
    s->waitTasks();
  }
  held.clear();
  for (auto& c : visitors) c.Close();
  for (const char* transport : {"udp", "tcp", "reality"}) {
    SCOPED_TRACE(transport);
    // The server's threads of the closed sessions end as their CLOSE arrives.
    std::string last;
    const bool served = testing::waitUntil(std::chrono::milliseconds(15s) * halvik::testing::kSlowdown, [&] {
      auto s = tryConnect(srv, transport);
      if (!s) return false;
      last = upperDigest(*s, upper.addr(), "abc");
      s->Close();
      s->waitTasks();
      return last == abc;
    });
    EXPECT_TRUE(served) << last << "; server threads " << testing::procThreads(srv.pid);
  }
  EXPECT_TRUE(srv.alive());
  EXPECT_EQ(srv.stop(), 0) << srv.log().substr(0, 4000);
}

// A path that joins a session while the server has no thread for it fails alone: the session
// goes on over its first path and carries bytes again once threads are free.
TEST(ServerThreadLimit, AJoinWithoutAThreadFailsAloneAndItsSessionGoesOn) {
  if (const std::string why = cannotLimit(); !why.empty()) GTEST_SKIP() << why;
  testing::serverProcess srv("127.0.0.1:9", "", "", {}, limitedLauncher());
  ASSERT_FALSE(srv.tcp.empty() || srv.reality.empty()) << srv.log();
  testing::upperService upper;
  const std::string abc = testing::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("ABC"), 3));
  auto s = tryConnect(srv, "tcp");
  ASSERT_NE(s, nullptr) << srv.log().substr(0, 4000);
  ASSERT_EQ(upperDigest(*s, upper.addr(), "abc"), abc);

  // REALITY visitors hold every thread left until their handshake time runs out.
  std::vector<base::Socket> visitors;
  ASSERT_TRUE(testing::waitUntil(10s * halvik::testing::kSlowdown, [&] {
    if (auto c = base::DialTCP(base::Context::Background(), srv.reality)) visitors.push_back(std::move(*c));
    return srv.log().find("reality server: no thread for a connection") != std::string::npos;
  })) << srv.log().substr(0, 4000);
  // A second dial's path joins now, and the server has no thread for its tasks.
  auto tcp = testing::dialsFor(srv, "tcp")[0].dialer;
  ASSERT_FALSE(s->SetDials({{tcp, "tcp"}, {tcp, "second tcp"}}));
  const bool refused = testing::waitUntil(10s * halvik::testing::kSlowdown, [&] {
    return srv.log().find("no thread for a task") != std::string::npos;
  });
  EXPECT_TRUE(refused) << srv.log().substr(0, 4000);

  for (auto& c : visitors) c.Close();
  std::string last;
  EXPECT_TRUE(testing::waitUntil(std::chrono::milliseconds(15s) * halvik::testing::kSlowdown, [&] {
    last = upperDigest(*s, upper.addr(), "abc");
    return last == abc || s->Done().IsSet();
  }));
  EXPECT_EQ(last, abc) << srv.log().substr(0, 4000);
  EXPECT_FALSE(s->Done().IsSet()) << s->Err().text();
  s->Close();
  s->waitTasks();
  EXPECT_EQ(srv.stop(), 0) << srv.log().substr(0, 4000);
}

}  // namespace
}  // namespace halvik::server
