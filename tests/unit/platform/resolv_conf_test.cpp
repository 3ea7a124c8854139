// The resolver file: nameserver lines per family, replaced in place, and the Linux host's
// takeover of the file with its byte-for-byte return.
#include "platform/linux/resolv_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_host.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace halvik::platform {
namespace {

std::vector<base::IPAddr> ips(std::initializer_list<std::string_view> list) {
  std::vector<base::IPAddr> out;
  for (auto s : list) out.push_back(*base::IPAddr::Parse(s));
  return out;
}

TEST(ResolvConfTest, ReadsNameserversPerFamily) {
  const std::string text =
      "# comment nameserver 9.9.9.9\n"
      "search example.org\n"
      "nameserver 10.0.0.53\n"
      "  nameserver\tfd00::53 # trailing\n"
      "nameserver not-an-address\n"
      "nameservers 8.8.8.8\n"
      "nameserver 10.0.0.54";
  EXPECT_EQ(resolvNameservers(text, Family::V4), ips({"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(resolvNameservers(text, Family::V6), ips({"fd00::53"}));
  EXPECT_EQ(resolvNameservers(text), ips({"10.0.0.53", "fd00::53", "10.0.0.54"}));
}

TEST(ResolvConfTest, ReplacesOneFamilyKeepingEveryOtherLine) {
  struct Case {
    const char* name;
    const char* text;
    Family family;
    std::vector<base::IPAddr> servers;
    const char* want;
  };
  const Case cases[] = {
      {"in place of the first", "search a\nnameserver 10.0.0.1\noptions x\nnameserver 10.0.0.2\n",
       Family::V4, ips({"1.1.1.1"}), "search a\nnameserver 1.1.1.1\noptions x\n"},
      {"other family untouched", "nameserver fd00::1\nnameserver 10.0.0.1\n", Family::V6,
       ips({"2606:4700:4700::1111"}), "nameserver 2606:4700:4700::1111\nnameserver 10.0.0.1\n"},
      {"IPv4 before the IPv6 lines", "search a\nnameserver fd00::1\n", Family::V4, ips({"1.1.1.1"}),
       "search a\nnameserver 1.1.1.1\nnameserver fd00::1\n"},
      {"IPv6 after the IPv4 lines", "nameserver 10.0.0.1\n# end\n", Family::V6, ips({"::1"}),
       "nameserver 10.0.0.1\nnameserver ::1\n# end\n"},
      {"empty file", "", Family::V4, ips({"1.1.1.1"}), "nameserver 1.1.1.1\n"},
      {"no final newline", "search a", Family::V4, ips({"1.1.1.1"}), "search a\nnameserver 1.1.1.1\n"},
      {"empty list removes", "nameserver 10.0.0.1\nsearch a\n", Family::V4, {}, "search a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvWithNameservers(c.text, c.family, c.servers), c.want);
  }
}

class ResolvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = halvik::testing::makeTempDir("resolv");
    ASSERT_FALSE(dir_.empty());
    file_ = (dir_ / "resolv.conf").string();
  }
  void TearDown() override {
    if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // A stand-in resolvectl first on PATH: it logs every call to DIR/calls, answers a link's
  // "dns" query from DIR/servers and stores what a "dns" call sets there.
  void installResolvectl() {
    const std::string bin = (dir_ / "bin").string();
    std::filesystem::create_directories(bin);
    {
      std::ofstream f(bin + "/resolvectl");
      f << "#!/bin/sh\n"
           "d=" << dir_.string() << "\n"
           "echo \"$*\" >> $d/calls\n"
           "if [ \"$1\" = dns ] && [ $# -eq 2 ]; then echo \"Link 1 ($2): $(cat $d/servers)\"; exit 0; fi\n"
           "if [ \"$1\" = dns ]; then shift 2; echo \"$*\" > $d/servers; fi\n";
    }
    std::filesystem::permissions(bin + "/resolvectl", std::filesystem::perms(0755));
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + path_).c_str(), 1);
  }
  std::string read() const { return halvik::testing::readFile(file_); }
  std::unique_ptr<LinuxHost> host() {
    HostOptions o;
    o.dataDir = dir_.string();
    o.resolvConf = file_;
    o.linuxDNS = HostOptions::LinuxDNS::ResolvConf;
    return std::make_unique<LinuxHost>(o);
  }
  std::filesystem::path dir_;
  std::string file_;
  std::string path_;
};

TEST_F(ResolvFileTest, TakeoverAndRestoreGiveTheFileBackByteForByte) {
  const std::string original = "# by hand\nsearch corp.example\nnameserver  10.0.0.53\t# main\noptions edns0\n";
  std::ofstream(file_) << original;
  auto h = host();
  auto adapters = h->adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u);
  const Luid luid = (*adapters)[0].luid;
  EXPECT_EQ(h->settingsKey(luid), "resolv.conf");
  EXPECT_EQ(h->nameServer(luid, Family::V4), "10.0.0.53");
  EXPECT_EQ(h->nameServer(luid, Family::V6), "");

  ASSERT_FALSE(h->setDNS(luid, Family::V4, ips({"1.1.1.1"}), SearchList::Keep));
  ASSERT_FALSE(h->setDNS(luid, Family::V6, ips({"2606:4700:4700::1111"}), SearchList::Keep));
  EXPECT_EQ(read(), "# by hand\nsearch corp.example\nnameserver 1.1.1.1\nnameserver 2606:4700:4700::1111\noptions edns0\n");
  EXPECT_TRUE(std::filesystem::exists(h->savedResolvConf()));
  // While taken over, the saved servers are the original ones, not the tunnel's.
  EXPECT_EQ(h->nameServer(luid, Family::V4), "10.0.0.53");

  // A new run (after a crash) puts the servers back through the same calls.
  auto next = host();
  ASSERT_FALSE(next->setDNS(luid, Family::V4, ips({"10.0.0.53"}), SearchList::Keep));
  EXPECT_TRUE(std::filesystem::exists(next->savedResolvConf()));
  ASSERT_FALSE(next->writeStoredDNS("resolv.conf", Family::V6, {}));
  EXPECT_EQ(read(), original);
  EXPECT_FALSE(std::filesystem::exists(next->savedResolvConf()));
}

TEST_F(ResolvFileTest, LinkSettingsAreNotTheResolverFile) {
  std::ofstream(file_) << "nameserver 10.0.0.53\n";
  auto h = host();
  // The loopback link exists in every namespace; setting its servers changes nothing here.
  EXPECT_FALSE(h->setDNS(1, Family::V4, ips({"1.1.1.1"}), SearchList::Clear));
  EXPECT_EQ(read(), "nameserver 10.0.0.53\n");
  EXPECT_TRUE(base::Is(h->setDNS(999999, Family::V4, {}, SearchList::Keep), ErrNotFound));
  // A missing resolver file is an error, not a takeover.
  std::filesystem::remove(file_);
  EXPECT_TRUE(h->setDNS(kResolvConfLuid, Family::V4, ips({"1.1.1.1"}), SearchList::Keep));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(ResolvFileTest, LinkTypeComesFromSysfs) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* type;
    const char* extra;  // a folder below the link
    uint32_t want;
  };
  const Case cases[] = {
      {"eth0", "1\n", nullptr, kIfTypeEthernet},
      {"wlan0", "1\n", "wireless", kIfTypeWifi},
      {"wlp2s0", "1\n", "phy80211", kIfTypeWifi},
      {"lo", "772\n", nullptr, kIfTypeLoopback},
      {"tun0", "65534\n", nullptr, kIfTypeOther},
      {"odd", "x\n", nullptr, kIfTypeOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "net" / c.name);
    std::ofstream(dir_ / "net" / c.name / "type") << c.type;
    if (c.extra) fs::create_directories(dir_ / "net" / c.name / c.extra);
    EXPECT_EQ(linkType((dir_ / "net").string(), c.name), c.want);
  }
  EXPECT_EQ(linkType((dir_ / "net").string(), "absent"), kIfTypeOther);
}

// systemd-resolved through a stand-in resolvectl that keeps one link's servers in a file and
// logs every call.
TEST_F(ResolvFileTest, ResolvedLinksKeepTheOtherFamilysServers) {
  installResolvectl();
  std::ofstream(dir_ / "servers") << "192.168.1.1 fd00::1%2 fd00::2#dns.example\n";

  HostOptions o;
  o.dataDir = dir_.string();
  o.linuxDNS = HostOptions::LinuxDNS::Resolved;
  LinuxHost h(o);
  // The loopback link is index 1 in every namespace.
  EXPECT_EQ(h.nameServer(1, Family::V4), "192.168.1.1");
  EXPECT_EQ(h.nameServer(1, Family::V6), "fd00::1 fd00::2");
  EXPECT_FALSE(h.setDNS(1, Family::V4, ips({"1.1.1.1"}), SearchList::Keep));
  EXPECT_FALSE(h.setDNS(1, Family::V6, {}, SearchList::Clear));
  EXPECT_FALSE(h.setDNS(1, Family::V4, {}, SearchList::Keep));
  h.flushDNS();
  EXPECT_TRUE(base::Is(h.setDNS(999999, Family::V4, {}, SearchList::Keep), ErrNotFound));

  std::ifstream in(dir_ / "calls");
  std::vector<std::string> calls;
  for (std::string l; std::getline(in, l);) calls.push_back(l);
  const std::vector<std::string> want = {
      "dns lo", "dns lo",                          // the two reads
      "dns lo", "dns lo 1.1.1.1 fd00::1 fd00::2",  // IPv4 replaced, IPv6 kept
      "dns lo", "dns lo 1.1.1.1", "domain lo ~.",  // IPv6 removed, the search list cleared
      "dns lo", "dns lo ",                         // nothing left
      "flush-caches"};
  EXPECT_EQ(calls, want);
}

TEST_F(ResolvFileTest, AutomaticModeFollowsTheResolverFile) {
  installResolvectl();
  struct Case {
    const char* file;
    bool resolved;
  };
  const Case cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
      {"nameserver 127.0.0.54\n", true},
      {"nameserver 127.0.0.53\nnameserver 10.0.0.53\n", false},
      {"nameserver 10.0.0.53\n", false},
      {"# no servers\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ofstream(file_) << c.file;
    HostOptions o;
    o.dataDir = dir_.string();
    o.resolvConf = file_;
    LinuxHost h(o);
    auto list = h.adapters();
    ASSERT_TRUE(list);
    const bool onlyFile = list->size() == 1 && (*list)[0].luid == kResolvConfLuid;
    EXPECT_EQ(!onlyFile, c.resolved);
  }
}

}  // namespace
}  // namespace halvik::platform
