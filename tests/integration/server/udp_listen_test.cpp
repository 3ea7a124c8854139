// The server's UDP listener on a host with more than one address, and against a second server
// that asks for its port.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/named.h"
#include "server/server.h"
#include "server_process.h"
#include "session/race.h"
#include "session_client.h"
#include "support/race_tasks.h"
#include "support/read_file.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using testing::ask;

using halvik::testing::readFile;

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A client on a connected UDP socket takes only datagrams from the address it sent to: a
// server on the wildcard address answers from the address each client reached, on the shared
// socket and on the flow's own one alike.
TEST(UDPListen, WildcardServerAnswersFromTheAddressTheClientReached) {
  ServerConfig cfg;
  cfg.udp = {"0.0.0.0:0"};
  cfg.key = testing::randomKeyPair();
  cfg.open = true;
  auto srv = Server::Start(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  const std::string addr = (*srv)->UDPAddrs()[0];
  const std::string port = addr.substr(addr.rfind(':') + 1);
  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto udp = std::make_shared<transport::UDP>();
    udp->Addr = std::string(host) + ":" + port;
    session::Config scfg;
    scfg.HandshakeTimeout = 5s;
    auto s = session::ClientMulti(base::Context::Background(), {{udp, "udp"}}, cfg.key.Public,
                                  testing::randomKeyPair(), scfg);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Enough round trips that the flow has moved onto a socket of its own.
    for (int i = 0; i < 5; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ask(**s, "halvik:nothing", "").resetCode(), kResetRefused);
    }
    (*s)->Close();
    (*s)->waitTasks();
  }
  (*srv)->Stop();
}

// A second server on the first one's UDP port fails at start, saying why; the first one goes
// on serving every client.
TEST(UDPListen, SecondServerOnThePortFailsAndTheFirstServesOn) {
  testing::serverProcess first;
  ASSERT_FALSE(first.udp.empty()) << first.log();
  const auto dir = first.dir / "second";
  std::filesystem::create_directories(dir);
  std::string cfg = readFile(first.dir / "server.json");
  replaceAll(cfg, R"("udp":["127.0.0.1:0"])", R"("udp":[")" + first.udp + R"("])");
  replaceAll(cfg, first.db, (dir / "db.sqlite").string());
  replaceAll(cfg, (first.dir / "logs").string(), (dir / "logs").string());
  std::ofstream(dir / "server.json") << cfg;

  const std::string out = (dir / "out.txt").string();
  const std::string cmd = std::string("timeout -s KILL 20 ") + HALVIK_SERVER_BIN + " serve --config " +
                          (dir / "server.json").string() + " >" + out + " 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << readFile(out);
  const std::string said = readFile(out);
  EXPECT_NE(said.find("udp " + first.udp), std::string::npos) << said;
  EXPECT_NE(said.find("address already in use"), std::string::npos) << said;

  EXPECT_TRUE(first.alive());
  auto s = testing::connect(first, "udp", first.client);
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; i++) EXPECT_EQ(ask(*s, "halvik:nothing", "").resetCode(), kResetRefused);
  s->Close();
  s->waitTasks();
}

}  // namespace
}  // namespace halvik::server
