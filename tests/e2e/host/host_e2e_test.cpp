// The Linux host setup on a real TUN adapter in a network namespace (root only): up installs the
// tunnel's addresses and half-default routes, direct routes through the namespace's gateway and
// the DNS takeover; down removes exactly that; and after kill -9 the next cleanup does.
//
// Two namespaces joined by a veth pair: the client one, where every step runs under
// "ip netns exec" with its own resolv.conf, and a gateway one holding the next hop. Nothing
// is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "split/iran.h"
#include "support/read_file.h"
#include "support/shared_dir.h"
#include "support/shell.h"
#include "support/temp_dir.h"

extern char** environ;

namespace halvik {
namespace {

namespace fs = std::filesystem;
using testing::sh;

using halvik::testing::readFile;

std::string unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces and a TUN device";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  int st = 0;
  sh("ip -V", &st);
  if (st != 0) return "no ip command";
  if (!fs::exists(testing::programPath("host_e2e_child"))) return "host_e2e_child is not built";
  return "";
}

constexpr char kResolv[] = "# namespace resolver\nsearch lab.example\nnameserver 10.9.0.1\nnameserver fd09::1\noptions ndots:2\n";

class HostNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = std::to_string(::getpid());
    ns_ = "hvh" + id;
    gw_ = "hvg" + id;
    etc_ = "/etc/netns/" + ns_;
    fs::create_directories(etc_);
    std::ofstream(etc_ / "resolv.conf") << kResolv;
    dir_ = halvik::testing::makeTempDir("host-e2e");
    ASSERT_FALSE(dir_.empty());
    made_ = true;
    const std::string c = "ip netns exec " + ns_ + " ", g = "ip netns exec " + gw_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + ns_,
        "ip netns add " + gw_,
        "ip link add hvc" + id + " netns " + ns_ + " type veth peer name hvg" + id + " netns " + gw_,
        c + "ip link set lo up",
        c + "ip addr add 10.9.0.2/24 dev hvc" + id,
        c + "ip -6 addr add fd09::2/64 dev hvc" + id + " nodad",
        c + "ip link set hvc" + id + " up",
        g + "ip addr add 10.9.0.1/24 dev hvg" + id,
        g + "ip -6 addr add fd09::1/64 dev hvg" + id + " nodad",
        g + "ip link set hvg" + id + " up",
        c + "ip route add default via 10.9.0.1 dev hvc" + id + " metric 100",
        c + "ip -6 route add default via fd09::1 dev hvc" + id + " metric 100",
    };
    for (const auto& s : steps) {
      int st = 0;
      std::string out = sh(s, &st);
      ASSERT_EQ(st, 0) << s << ": " << out;
    }
    dev_ = "hvc" + id;
  }
  void TearDown() override {
    if (!made_) return;
    sh("ip netns del " + ns_);
    sh("ip netns del " + gw_);
    fs::remove_all(etc_);
    fs::remove_all(dir_);
  }

  std::string inNs(const std::string& cmd) { return sh("ip netns exec " + ns_ + " " + cmd); }
  // What down and the cleanup must give back.
  struct Snapshot {
    std::string routes4, routes6, resolv;
  };
  Snapshot snapshot() {
    return {inNs("ip route"), inNs("ip -6 route"), readFile(etc_ / "resolv.conf")};
  }

  // Starts the child in the namespace; returns its pid (ip netns exec runs it in place).
  pid_t spawnChild(const std::string& mode) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, testing::programPath("host_e2e_child"),
                                  dir_.string(), mode};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, args.data(), environ), 0);
    return pid;
  }
  int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // The adapter's name once up has finished, or "" after 60 s.
  std::string waitReady() {
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(dir_ / "ready")) return readFile(dir_ / "ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  void expectDirectRoutes(bool present) {
    const auto v4 = split::Iran(false), v6 = split::Iran(true);
    for (size_t i : {size_t(0), v4.size() / 2, v4.size() - 1}) {
      std::string r = inNs("ip route show " + v4[i].String());
      if (present) EXPECT_NE(r.find("via 10.9.0.1 dev " + dev_), std::string::npos) << v4[i].String() << ": " << r;
      else EXPECT_EQ(r, "") << v4[i].String();
    }
    for (size_t i : {size_t(0), v6.size() - 1}) {
      std::string r = inNs("ip -6 route show " + v6[i].String());
      if (present) EXPECT_NE(r.find("via fd09::1 dev " + dev_), std::string::npos) << v6[i].String() << ": " << r;
      else EXPECT_EQ(r, "") << v6[i].String();
    }
  }

  std::string ns_, gw_, dev_;
  fs::path etc_, dir_;
  bool made_ = false;
};

TEST_F(HostNamespaceTest, UpThenDownLeavesTheNamespaceAsItWas) {
  const Snapshot before = snapshot();
  pid_t child = spawnChild("up");
  const std::string tun = waitReady();
  ASSERT_FALSE(tun.empty()) << "up did not finish";

  std::string addrs = inNs("ip addr show dev " + tun);
  EXPECT_NE(addrs.find("inet 10.111.0.2/24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd3a:71c4:9e20::2/64"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("mtu 1500"), std::string::npos) << addrs;
  std::string r4 = inNs("ip route show dev " + tun), r6 = inNs("ip -6 route show dev " + tun);
  EXPECT_NE(r4.find("0.0.0.0/1 proto static scope link"), std::string::npos) << r4;
  EXPECT_NE(r4.find("128.0.0.0/1 proto static scope link"), std::string::npos) << r4;
  EXPECT_NE(r6.find("::/1 "), std::string::npos) << r6;
  EXPECT_NE(r6.find("8000::/1 "), std::string::npos) << r6;
  // Traffic leaves through the tunnel, the Iranian ranges through the real gateway.
  EXPECT_NE(inNs("ip route get 203.0.113.9").find("dev " + tun), std::string::npos);
  EXPECT_NE(inNs("ip route get " + split::Iran(false)[5].First().String()).find("via 10.9.0.1"), std::string::npos);
  expectDirectRoutes(true);
  // The service's own sockets leave through the real interface.
  EXPECT_EQ(readFile(dir_ / "bound"), dev_ + " ethernet");
  const std::string resolv = readFile(etc_ / "resolv.conf");
  EXPECT_EQ(resolv, "# namespace resolver\nsearch lab.example\nnameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\noptions ndots:2\n");
  EXPECT_TRUE(fs::exists(dir_ / "state.json"));

  std::ofstream(dir_ / "down") << "";
  int status = wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Snapshot after = snapshot();
  EXPECT_EQ(after.routes4, before.routes4);
  EXPECT_EQ(after.routes6, before.routes6);
  EXPECT_EQ(after.resolv, before.resolv);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

TEST_F(HostNamespaceTest, CleanupAfterKillNinePutsEverythingBack) {
  const Snapshot before = snapshot();
  pid_t child = spawnChild("up");
  ASSERT_FALSE(waitReady().empty()) << "up did not finish";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = wait(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  // The adapter went with the process; the direct routes and the DNS takeover did not.
  expectDirectRoutes(true);
  EXPECT_NE(readFile(etc_ / "resolv.conf").find("nameserver 1.1.1.1"), std::string::npos);
  ASSERT_TRUE(fs::exists(dir_ / "state.json"));

  status = wait(spawnChild("cleanup"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Snapshot after = snapshot();
  EXPECT_EQ(after.routes4, before.routes4);
  EXPECT_EQ(after.routes6, before.routes6);
  EXPECT_EQ(after.resolv, before.resolv);
  expectDirectRoutes(false);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_FALSE(fs::exists(dir_ / "resolv.conf.saved"));
}

TEST_F(HostNamespaceTest, DefaultRouteWithSeveralNextHopsIsFollowed) {
  int st = 0;
  std::string out = sh("ip netns exec " + ns_ + " ip route replace default metric 100 nexthop via 10.9.0.1 dev " +
                       dev_ + " nexthop via 10.9.0.3 dev " + dev_, &st);
  ASSERT_EQ(st, 0) << out;
  const Snapshot before = snapshot();
  pid_t child = spawnChild("up");
  ASSERT_FALSE(waitReady().empty()) << "up did not finish";
  // The first next hop is the real default.
  EXPECT_EQ(readFile(dir_ / "bound"), dev_ + " ethernet");
  expectDirectRoutes(true);
  std::ofstream(dir_ / "down") << "";
  int status = wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Snapshot after = snapshot();
  EXPECT_EQ(after.routes4, before.routes4);
  EXPECT_EQ(after.resolv, before.resolv);
}

}  // namespace
}  // namespace halvik
