// halvik-probe.exe under Wine against the Linux halvik-server on loopback: a few MB through
// --dest on each transport, the bytes checked on the way back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/rand.h"
#include "core/config.h"
#include "local_services.h"
#include "server_process.h"
#include "support/read_file.h"

namespace halvik::server {
namespace {

using halvik::testing::readFile;

// The URI that reaches the server over one transport only.
std::string uriFor(const testing::serverProcess& srv, const std::string& transport) {
  core::Config c;
  c.V = 1;
  c.ServerPub = base::EncodeBase64URL(srv.key.Public);
  c.Key = base::EncodeBase64URL(srv.client.Private);
  c.Transports = transport;
  if (transport == "udp") c.Server = srv.udp;
  if (transport == "tcp") c.Server = srv.tcp;
  if (transport == "reality") {
    c.Server = srv.reality;
    c.RealityPub = base::EncodeBase64URL(srv.realityKey.Public);
    c.SNI = "www.example.com";
    c.ShortID = "1234";
  }
  return c.URI();
}

class WineProbe : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("HALVIK_WINDOWS_BIN");
    if (!bin || !*bin) GTEST_SKIP() << "HALVIK_WINDOWS_BIN (the folder of the Windows programs) is not set";
    exe_ = std::filesystem::path(bin) / "halvik-probe.exe";
    if (!std::filesystem::exists(exe_)) GTEST_SKIP() << exe_ << " is not built";
    const char* wine = std::getenv("HALVIK_WINE");
    wine_ = wine && *wine ? wine : "/usr/lib/wine/wine64";
    if (!std::filesystem::exists(wine_)) GTEST_SKIP() << "no Wine at " << wine_;
  }
  std::filesystem::path exe_;
  std::string wine_;
};

TEST_P(WineProbe, MovesBytesThroughDest) {
  testing::serverProcess srv;
  ASSERT_FALSE(srv.udp.empty() || srv.tcp.empty() || srv.reality.empty()) << srv.log();
  testing::upperService upper;

  // 3 MiB of random bytes: every value, so that a text-mode stream or a lost chunk shows.
  std::string input(3 << 20, '\0');
  base::SecureRandom(std::span(reinterpret_cast<uint8_t*>(input.data()), input.size()));
  std::ofstream(srv.dir / "in", std::ios::binary) << input;
  std::string want = input;
  for (char& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));

  const std::string cmd = "WINEDEBUG=-all '" + wine_ + "' '" + exe_.string() + "' --timeout 60 --dest " +
                          upper.addr() + " '" + uriFor(srv, GetParam()) + "' < '" + (srv.dir / "in").string() +
                          "' > '" + (srv.dir / "out").string() + "' 2> '" + (srv.dir / "err").string() + "'";
  int status = std::system(cmd.c_str());
  const std::string err = readFile(srv.dir / "err");
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_NE(err.find(std::string("path up ")), std::string::npos) << err;
  const std::string got = readFile(srv.dir / "out");
  EXPECT_EQ(got.size(), want.size()) << err;
  EXPECT_TRUE(got == want) << "the bytes came back changed";
  EXPECT_EQ(upper.served.load(), 1);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

INSTANTIATE_TEST_SUITE_P(Transports, WineProbe, ::testing::Values("udp", "tcp", "reality"));

}  // namespace
}  // namespace halvik::server
