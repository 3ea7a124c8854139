// A client session over each transport against halvik-server as a process: TCP, UDP and ICMP
// streams to loopback services, refused destinations, every named service with its answers
// and reset codes, and a log upload.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "local_services.h"
#include "server/named.h"
#include "core/session_stream.h"
#include "server/store.h"
#include "server_process.h"
#include "session_client.h"
#include "session/race.h"
#include "session/reset_error.h"
#include "token/open.h"
#include "tun/flow.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::connect;
using testing::serverProcess;

// Lets every group open unprivileged ICMP sockets when the range leaves ours out. The setting
// stays: tests in other processes may rely on it at the same time, so none of them undoes it.
struct pingGroups {
  pingGroups() {
    const char* path = "/proc/sys/net/ipv4/ping_group_range";
    long lo = 1, hi = 0;
    std::ifstream(path) >> lo >> hi;
    if (lo > static_cast<long>(::getgid()) || hi < static_cast<long>(::getgid()))
      std::ofstream(path) << "0 2147483647";
  }
};

struct ServerServices : ::testing::TestWithParam<const char*> {
  static void SetUpTestSuite() {
    pings = new pingGroups;
    srv = new serverProcess;
    ASSERT_FALSE(srv->udp.empty()) << srv->log();
    auto db = store::Open((srv->dir / "db.sqlite").string());
    ASSERT_TRUE(db.ok());
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    struct sub {
      const char* name;
      int64_t expires;
      int64_t volume;
      bool loggedOut;
    };
    for (const sub& s : {sub{"open", now + 86400, -1, false}, sub{"empty", now + 86400, 0, false},
                         sub{"old", now - 1, -1, false}, sub{"gone", now + 86400, -1, true}}) {
      for (const char* t : {"udp", "tcp", "reality"})
        ASSERT_FALSE((*db)->addSubscription({std::string(s.name) + "-" + t, std::vector<uint8_t>(16, 5),
                                             s.expires, s.volume, s.loggedOut, false}));
    }
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(srv->stop(), 0) << srv->log();
    delete srv;
    delete pings;
  }
  static std::string credential(const std::string& sub) {
    return sub + ":" + base::EncodeBase64URL(std::vector<uint8_t>(16, 5));
  }

  static pingGroups* pings;
  static serverProcess* srv;
};
pingGroups* ServerServices::pings = nullptr;
serverProcess* ServerServices::srv = nullptr;

TEST_P(ServerServices, StreamsReachLocalServicesWithinThePolicy) {
  testing::upperService upper;
  testing::udpEcho echo;
  auto s = connect(*srv, GetParam(), srv->client);
  ASSERT_TRUE(s);

  // TCP: the service answers only after our half-close reached it.
  auto tcp = ask(*s, upper.addr(), "hello, server");
  EXPECT_FALSE(tcp.err) << tcp.err.text();
  EXPECT_EQ(tcp.answer, "HELLO, SERVER");

  // UDP: datagrams framed both ways.
  auto udp = s->OpenStream("udp:" + echo.addr());
  ASSERT_TRUE(udp.ok());
  core::sessionStream u(*udp);
  std::vector<uint8_t> frame(tun::kMaxDatagram);
  for (const std::string& payload : std::vector<std::string>{"one", "", std::string(1200, 'z')}) {
    ASSERT_FALSE(tun::WriteFrame(u, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    auto got = tun::ReadFrame(u, frame);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::string(got->begin(), got->end()), payload);
  }
  // The flow ends on its own after the idle time-out (2 s here): the stream is closed.
  const auto idleFrom = base::Now();
  auto end = tun::ReadFrame(u, frame);
  EXPECT_FALSE(end.ok());
  EXPECT_GE(base::Now() - idleFrom, 1500ms);
  EXPECT_LT(base::Now() - idleFrom, 5s);
  (*udp)->Close();

  // Destinations the operator forbids, or that cannot be reached, are reset.
  for (const std::string& dest : std::vector<std::string>{"10.0.0.1:80", "[::1]:" + upper.addr().substr(upper.addr().rfind(':') + 1),
                                 "udp:192.168.1.1:53", "icmp:10.1.1.1", "localhost6:80", "not a destination",
                                 "127.0.0.1:1"}) {
    SCOPED_TRACE(dest);
    auto r = ask(*s, dest, "x");
    EXPECT_EQ(r.resetCode(), kResetRefused) << r.err.text();
    EXPECT_EQ(r.answer, "");
  }
  EXPECT_EQ(upper.served.load(), 1);
  s->Close();
  s->waitTasks();
}

// Whether this process may open unprivileged ICMP sockets (as the server does).
bool pingSocketsAllowed() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_P(ServerServices, EchoThroughThePingSocket) {
  if (!pingSocketsAllowed()) GTEST_SKIP() << "net.ipv4.ping_group_range excludes this group and cannot be widened";
  auto s = connect(*srv, GetParam(), srv->client);
  ASSERT_TRUE(s);
  std::vector<uint8_t> frame(tun::kMaxDatagram);
  // ICMP: a real echo of 127.0.0.1 through the server's ping socket.
  auto icmp = s->OpenStream("icmp:127.0.0.1");
  ASSERT_TRUE(icmp.ok());
  core::sessionStream p(*icmp);
  std::vector<uint8_t> big{0xff, 0xfe};
  for (int i = 0; i < 1000; ++i) big.push_back(static_cast<uint8_t>(i));
  for (const auto& req : {std::vector<uint8_t>{0x00, 0x07, 'p', 'i', 'n', 'g', 0xff}, std::vector<uint8_t>{0x12, 0x34}, big}) {
    ASSERT_FALSE(tun::WriteFrame(p, req));
    auto reply = tun::ReadFrame(p, frame);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(std::vector<uint8_t>(reply->begin(), reply->end()), req);  // sequence and data back
  }
  (*icmp)->Close();

  s->Close();
  s->waitTasks();
}

TEST_P(ServerServices, NamedServicesAnswerAndRefuse) {
  const std::string t = GetParam();
  // A listed client.
  auto s = connect(*srv, t, srv->client);
  ASSERT_TRUE(s);
  auto place = ask(*s, "halvik:place", "nl");
  ASSERT_FALSE(place.err) << place.err.text();
  auto pj = nlohmann::json::parse(place.answer);
  EXPECT_EQ(pj["Current"], "nl");
  EXPECT_EQ(pj["Home"], "de");
  EXPECT_EQ(ask(*s, "halvik:version", "3.0.0").answer, "3.1.4");
  EXPECT_EQ(nlohmann::json::parse(ask(*s, "halvik:account", "").answer)["sub"], "");
  EXPECT_EQ(ask(*s, "halvik:nothing", "").resetCode(), kResetRefused);

  // The log upload: two sealed records are stored and confirmed.
  const std::string upload = std::string("{\"id\":\"00112233445566aa\",\"v\":1}\n") +
                             std::string("\x00\x03" "abc", 5) + std::string("\x00\x02" "de", 4);
  EXPECT_EQ(ask(*s, "halvik:logs", upload).answer, "ok 2\n");
  s->Close();
  s->waitTasks();

  // An unlisted client: only registration, version and place until it registers.
  auto fresh = testing::randomKeyPair();
  auto u = connect(*srv, t, fresh);
  ASSERT_TRUE(u);
  EXPECT_EQ(ask(*u, "halvik:account", "").resetCode(), kResetNotListed);
  EXPECT_EQ(ask(*u, "127.0.0.1:1", "").resetCode(), kResetNotListed);
  EXPECT_TRUE(u->TakeNotListed());
  struct refusal {
    std::string sub;
    uint64_t code;
  };
  for (const refusal& r : {refusal{"empty-" + t, kResetNoVolume}, refusal{"old-" + t, kResetExpired},
                           refusal{"gone-" + t, kResetLoggedOut}, refusal{"unknown-" + t, kResetOldKey}}) {
    SCOPED_TRACE(r.sub);
    EXPECT_EQ(ask(*u, "halvik:register", credential(r.sub)).resetCode(), r.code);
  }
  auto reg = ask(*u, "halvik:register", credential("open-" + t));
  ASSERT_FALSE(reg.err) << reg.err.text();
  ASSERT_FALSE(reg.answer.empty());
  EXPECT_NE(reg.answer.front(), '{');
  auto raw = base::DecodeBase64URL(reg.answer.substr(0, reg.answer.find('\n')));
  ASSERT_TRUE(raw.ok());
  auto tok = token::Open(*raw, fresh.Private, srv->op.Public, token::NowSeconds());
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->ServerKey, token::Bytes(srv->key.Public.begin(), srv->key.Public.end()));
  auto acct = nlohmann::json::parse(ask(*u, "halvik:account", "").answer);
  EXPECT_EQ(acct["sub"], "open-" + t);
  EXPECT_EQ(ask(*u, "halvik:emergency", "").answer, "halvik://emergency");
  EXPECT_EQ(ask(*u, "halvik:emergency", "").resetCode(), kResetEmergencyUsed);
  EXPECT_EQ(nlohmann::json::parse(ask(*u, "halvik:referrals", "").answer)["referrals"].size(), 0u);
  EXPECT_EQ(ask(*u, "halvik:claim", "42").resetCode(), kResetRefused);
  u->Close();
  u->waitTasks();

  // A second device on the one-device account gets the device list.
  auto other = testing::randomKeyPair();
  auto o = connect(*srv, t, other);
  ASSERT_TRUE(o);
  nlohmann::json body = {{"sub", "open-" + t}, {"secret", base::EncodeBase64URL(std::vector<uint8_t>(16, 5))},
                         {"model", "probe"}, {"platform", "linux"}, {"choose", true}, {"replace", ""}};
  auto full = ask(*o, "halvik:register", body.dump());
  ASSERT_FALSE(full.err);
  auto devices = nlohmann::json::parse(full.answer)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["key"], base::EncodeBase64URL(fresh.Public));
  o->Close();
  o->waitTasks();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerServices, ::testing::Values("udp", "tcp", "reality"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace halvik::server
