// halvik-probe against halvik-server: a relayed stream like netcat, machine-readable path
// lines, and the exit code and error text of failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/config.h"
#include "local_services.h"
#include "server_process.h"
#include "support/read_file.h"

namespace halvik::server {
namespace {

struct probeRun {
  int code = -1;
  std::string out, err;
};

using halvik::testing::readFile;

// Runs the probe with args (each quoted for the shell) and input on standard input.
probeRun probe(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& input) {
  std::ofstream(dir / "probe.in") << input;
  std::string cmd = std::string("'") + HALVIK_PROBE_BIN + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + (dir / "probe.in").string() + "' > '" + (dir / "probe.out").string() + "' 2> '" +
         (dir / "probe.err").string() + "'";
  probeRun r;
  int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readFile(dir / "probe.out");
  r.err = readFile(dir / "probe.err");
  return r;
}

std::string uriFor(const testing::serverProcess& srv, const std::string& server, int64_t udpPort,
                   const std::string& transports) {
  core::Config c;
  c.V = 1;
  c.Server = server;
  c.UDPPort = udpPort;
  c.ServerPub = base::EncodeBase64URL(srv.key.Public);
  c.Key = base::EncodeBase64URL(srv.client.Private);
  c.Transports = transports;
  return c.URI();
}

int64_t portOf(const std::string& addr) { return std::stoll(addr.substr(addr.rfind(':') + 1)); }

TEST(Probe, AgainstTheServer) {
  testing::serverProcess srv;
  ASSERT_FALSE(srv.udp.empty()) << srv.log();
  testing::upperService upper;
  const std::string uri = uriFor(srv, srv.tcp, portOf(srv.udp), "udp,tcp");

  // netcat-like: standard input up to its end, the service's answer on standard output.
  auto nc = probe(srv.dir, {"--timeout", "10", "--dest", upper.addr(), uri}, "half-closed input\n");
  EXPECT_EQ(nc.code, 0) << nc.err;
  EXPECT_EQ(nc.out, "HALF-CLOSED INPUT\n");
  EXPECT_NE(nc.err.find("path up "), std::string::npos) << nc.err;

  // JSON lines: the session and each transport's path, with an RTT.
  auto js = probe(srv.dir, {"--json", "--timeout", "10", uri}, "");
  EXPECT_EQ(js.code, 0) << js.err;
  std::istringstream lines(js.out);
  std::set<std::string> up;
  bool session = false;
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    if (j["event"] == "session_up") session = true;
    if (j["event"] == "path_up") {
      up.insert(j["label"].get<std::string>());
      EXPECT_GT(j["rtt_ms"].get<double>(), 0);
    }
  }
  EXPECT_TRUE(session);
  EXPECT_EQ(up, (std::set<std::string>{"tcp", "udp"}));
  EXPECT_NE(js.out.find("{\"event\":\"path\",\"label\":\"tcp\""), std::string::npos) << js.out;

  // --transports narrows the race.
  auto onlyTCP = probe(srv.dir, {"--json", "--transports", "tcp", uri}, "");
  EXPECT_EQ(onlyTCP.code, 0);
  EXPECT_EQ(onlyTCP.out.find("\"udp\""), std::string::npos) << onlyTCP.out;

  struct failure {
    const char* name;
    std::vector<std::string> args;
    std::string errPrefix;
  };
  base::Socket silent = *base::ListenUDP("127.0.0.1:0");
  const std::vector<failure> failures{
      {"forbidden destination", {"--dest", "10.0.0.1:80", uri}, "stream reset by peer (code 1)"},
      {"not a URI", {"nonsense"}, "not a halvik:// config"},
      {"silent server", {"--timeout", "1", uriFor(srv, silent.LocalAddr(), 0, "udp")},
       "udp: handshake: no reply on "},
      {"unknown transport", {"--transports", "quic", uri}, "config: unknown transport \"quic\""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = probe(srv.dir, f.args, "");
    EXPECT_EQ(r.code, 1);
    // Path events come first on standard error when a stream is asked for; the error is last.
    std::string last = r.err.substr(0, r.err.size() - (r.err.ends_with("\n") ? 1 : 0));
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with(f.errPrefix)) << r.err;
  }
  auto usage = probe(srv.dir, {"--timeout", "0", uri}, "");
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

}  // namespace
}  // namespace halvik::server
