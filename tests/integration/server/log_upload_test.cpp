// The collector's upload over a real session to halvik-server as a process, then the stored
// records read back with "halvik-server logs" and the operator's private log key.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "core/session_stream.h"
#include "server_process.h"
#include "session/race.h"
#include "telemetry/collector.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct commandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line and collects its standard output.
commandResult runCommand(const std::string& line) {
  commandResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

TEST(LogUpload, RecordsReachTheServerAndOnlyTheOperatorKeyReadsThem) {
  ASSERT_GE(sodium_init(), 0);
  testing::serverProcess srv;
  ASSERT_FALSE(srv.udp.empty()) << srv.log();

  std::array<uint8_t, 32> logPub{}, logPriv{};
  crypto_box_keypair(logPub.data(), logPriv.data());
  const fs::path device = srv.dir / "device";
  auto col = telemetry::Open(device.string(), logPub);
  ASSERT_TRUE(col.ok()) << col.error().text();
  (*col)->SetEnabled(true);
  (*col)->SetInfo({{"app", "3.1.4"}});
  constexpr int kEvents = 120;
  for (int i = 0; i < kEvents; ++i)
    (*col)->Event("report", {{"note", "cannot reach 10.1.2.3 from cafe.example.com " + std::string(3000, 'x')},
                             {"count", i}});

  auto udp = std::make_shared<transport::UDP>();
  udp->Addr = srv.udp;
  session::Config cfg;
  cfg.HandshakeTimeout = 5s;
  auto s = session::ClientMulti(base::Context::Background(), {{udp, "udp"}}, srv.key.Public, srv.client, cfg);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto opener = [&]() -> base::Result<tun::StreamPtr> {
    auto st = (*s)->OpenStream("halvik:logs");
    if (!st) return st.error();
    return tun::StreamPtr(std::make_shared<core::sessionStream>(*st));
  };
  // 120 records of about 3 KiB fill two segments, both within one batch.
  auto n = (*col)->Upload(opener);
  ASSERT_TRUE(n.ok()) << n.error().text() << "\n" << srv.log();
  EXPECT_EQ(*n, static_cast<uint64_t>(kEvents));
  EXPECT_TRUE(fs::is_empty(device / "logs"));
  n = (*col)->Upload(opener);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);
  (*s)->Close();
  (*s)->waitTasks();

  // What the server stored is sealed: none of the text is readable there.
  const std::string install = (*col)->InstallID();
  const fs::path stored = srv.dir / "logs" / (install + ".seg");
  ASSERT_TRUE(fs::exists(stored));
  std::ifstream in(stored, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("report"), std::string::npos);
  EXPECT_EQ(bytes.find("xxxxxxxx"), std::string::npos);

  const std::string config = (srv.dir / "server.json").string();
  const fs::path keyFile = srv.dir / "log.key";
  std::ofstream(keyFile) << base::EncodeBase64URL(logPriv) << "\n";
  auto r = runCommand(std::string(HALVIK_SERVER_BIN) + " logs --config " + config + " --key - < " +
                      keyFile.string());
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["install"], install);
    EXPECT_EQ(lines[i]["k"], "report");
    EXPECT_EQ(lines[i]["app"], "3.1.4");
    EXPECT_EQ(lines[i]["count"], i);
    EXPECT_EQ(lines[i]["note"].get<std::string>().substr(0, 44), "cannot reach [ip] from [host] xxxxxxxxxxxxxx");
  }

  // Another key opens nothing.
  std::array<uint8_t, 32> otherPub{}, otherPriv{};
  crypto_box_keypair(otherPub.data(), otherPriv.data());
  r = runCommand(std::string(HALVIK_SERVER_BIN) + " logs --config " + config + " --install " + install +
                 " --key " + base::EncodeBase64URL(otherPriv) + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "logs: " + std::to_string(kEvents) + " records could not be opened with this key\n");
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

}  // namespace
}  // namespace halvik::server
