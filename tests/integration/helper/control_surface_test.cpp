// The whole control surface through the real control socket: a helper on the in-memory host
// with an in-memory TUN device, whose engine connects to a real halvik-server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/socket.h"
#include "helper/listen.h"
#include "helper/tunnel.h"
#include "integration/server/server_process.h"
#include "server/operator_tool.h"
#include "server/server_config.h"
#include "token/builtin.h"
#include "support/helper_fakes.h"
#include "support/line_exchange.h"
#include "support/read_to_end.h"
#include "support/tcp_client.h"

namespace halvik::helper {
namespace {

using namespace std::chrono_literals;
using tun::testpkt::FakeDevice;
using tun::testpkt::TCPClient;

// A TCP echo service on loopback, the destination of the tunnel's test connections.
class echoServer {
 public:
  // Binds port 0, so the system picks a free port that the tests read from `port`. The accept loop
  // has no stop flag: it ends when Accept fails, which the destructor brings about by closing the
  // listener.
  echoServer() {
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    const std::string addr = listener_.Addr();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_.Accept();
        if (!c.ok()) return;
        // Each connection gets a detached thread that owns its socket, so the destructor joins the
        // accept thread and does not wait for open connections.
        std::thread([s = std::move(*c)]() mutable {
          uint8_t buf[4096];
          for (;;) {
            auto n = s.Read(buf);
            if (!n.ok() || s.Write(std::span<const uint8_t>(buf, *n))) break;
          }
          s.Close();
        }).detach();
      }
    });
  }
  // Close has to come before join: it is what makes the pending Accept fail, and without it the
  // join would wait forever.
  ~echoServer() {
    listener_.Close();
    thread_.join();
  }
  uint16_t port = 0;

 private:
  base::Listener listener_;
  std::thread thread_;
};

// The log lines of the tunnel ("up on", "down (") in order.
class tunnelLog {
 public:
  // Takes over the log sink while the object lives. The sink may be called from the helper's
  // threads while a test reads lines(), hence the lock.
  tunnelLog() {
    base::SetLogSink([this](std::string_view line) {
      // Cuts the first 20 characters, so that the text itself is compared and not what stands
      // before it. substr throws when the start lies past the end, so a 5-character line is cut at
      // 5 and becomes empty.
      std::string s(line.substr(std::min<size_t>(20, line.size())));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (!s.starts_with("up on ") && !s.starts_with("down (")) return;
      std::lock_guard lock(mu_);
      lines_.push_back(s);
    });
  }
  // Takes the sink off before the members go, because the lambda holds a pointer to this object.
  ~tunnelLog() { base::SetLogSink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A piece of a JSON object and not a whole one: it starts with a member name and ends with a
// comma, so it has to be placed before another member. The claim is written to show lost
// precision: 12345678901234567890 is above 2^63 and 7.50 has a trailing zero, so a pass through a
// signed integer or a double would change the text.
std::string namedAnswers() {
  // Each service gives these answers first (good, then empty, then invalid), then its own.
  return R"("named_answers":{)"
         R"("claim":["{ \"id\" : 12345678901234567890 , \"days\" : 7.50 }","","{bad"],)"
         R"("referrals":["{\"referrals\":[],\"Link\":\"https://halvik.example/r/alice\"}","","<html>"],)"
         R"("emergency":["[ \"halvik://e1\" ]","","halvik://raw"],)"
         R"("account":["{\"sub\" : \"alice\"}","","}"],)"
         R"("version":["",""]},)";
}

// Each test gets its own server, fake host, helper and socket. Requests go through the socket to
// the serving thread, while the test thread looks at the fake host, the devices and the helper's
// fields directly; what both threads touch is read under a lock.
class ControlSurface : public ::testing::Test {
 protected:
  // The order matters: the server comes first because its folder and operator key go into the
  // settings, and the serving thread starts last because it uses both h and listener.
  void SetUp() override {
    srv = std::make_unique<server::testing::serverProcess>("127.0.0.1:9", namedAnswers());
    ASSERT_FALSE(srv->udp.empty()) << srv->log();
    dir = srv->dir / "helper";
    std::filesystem::create_directories(dir);
    settings s = world.make(dir.string());
    // Puts the real engine behind the otherwise faked settings, so a start in these tests opens a
    // true session to the server.
    s.startEngine = startCoreEngine;
    s.operatorKey = base::EncodeBase64URL(srv->op.Public);
    // A usable log key: an engine told to keep logs of its own could open them.
    s.logKey = base::EncodeBase64URL(server::testing::randomKeyPair().Public);
    // Stands in for opening a TUN adapter. The interface is added to the fake host under kTunLuid,
    // where the tests look for it, and the device is kept so that a test can send packets through
    // it. Each open appends one device, so device(1) belongs to the second start.
    s.openTUN = [this](const std::string& name, int) -> base::Result<tun::Opened> {
      platform::FakeHost::Interface tunIf;
      tunIf.luid = testing::fakeWorld::kTunLuid;
      tunIf.index = 9;
      tunIf.name = name;
      tunIf.type = platform::kIfTypeOther;
      world.host->addInterface(tunIf);
      auto dev = std::make_shared<FakeDevice>();
      // This runs while the helper handles a start, on another thread than the test's calls to
      // device().
      std::lock_guard lock(devMu);
      devices.push_back(dev);
      return tun::Opened{std::make_shared<testing::adapterOn>(world.host, testing::fakeWorld::kTunLuid, dev), name};
    };
    // These shorter times keep the tests quick. Tests that wait for one of them derive the wait
    // from h->set, so a change here carries over to them.
    s.watchEvery = 100ms;
    s.noSessionLimit = 1s;
    // With the least and the greatest period equal, statistics come at a fixed 200 ms, which lets
    // NoCollectorMeansNoTelemetry wait for a known number of periods.
    s.engineTiming.StatsMin = s.engineTiming.StatsMax = 200ms;
    h = std::make_shared<helper>(std::move(s));
    sock = (dir / "helper.sock").string();
    auto l = base::ListenUnix(sock);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener = std::move(*l);
    serving = std::thread([this] { serve(h, listener); });
  }
  // The tunnel is stopped while the server still runs. Closing the listener then lets serve
  // return, and the join has to come before h is released, since the serving thread uses it.
  void TearDown() override {
    stop(*h, "user");
    listener.Close();
    // The thread does not exist when SetUp ended at the failed listen.
    if (serving.joinable()) serving.join();
    h.reset();
    srv.reset();
  }

  // One exchange through the socket; the answer line must be one JSON object.
  base::OrderedJSON ask(const base::JSON& request) {
    std::string line = base::WriteJSON(request);
    return askLine(line);
  }
  // Records failures without ending the test, because ASSERT macros cannot be used in a function
  // that returns a value. A failed exchange gives an empty JSON value.
  base::OrderedJSON askLine(const std::string& line) {
    auto answer = halvik::testing::exchangeLine(sock, line);
    EXPECT_TRUE(answer.ok()) << answer.error().text();
    if (!answer.ok()) return {};
    const std::string& got = *answer;
    // The first line feed must also be the last character: for "{}\n" the position is 2 and the
    // size 3. The check for empty is needed because size() - 1 would wrap round to npos, which is
    // also what find returns there, and an empty answer would pass.
    EXPECT_TRUE(!got.empty() && got.find('\n') == got.size() - 1) << got;
    auto j = base::ParseJSON(got);
    EXPECT_TRUE(j.ok() && j->is_object()) << got;
    return j.ok() ? *j : base::OrderedJSON();
  }

  // The server key is a parameter so that a test can name a foreign server while the address and
  // the client key stay the real ones.
  std::string v1URI(const crypto::KeyPair& serverKey, const std::string& name = "home") {
    core::Config c;
    c.V = 1;
    c.Name = name;
    c.Server = srv->udp;
    c.ServerPub = base::EncodeBase64URL(serverKey.Public);
    c.Key = base::EncodeBase64URL(srv->client.Private);
    c.Transports = "udp";
    return c.URI();
  }
  std::string uri() { return v1URI(srv->key); }

  // Waits until "status" reads state; its last answer.
  base::OrderedJSON waitState(const std::string& state, std::chrono::seconds limit = 20s) {
    // Asks at least once, then every 50 ms up to the limit. On a time-out it records a failure and
    // still returns the last answer, so the caller's own checks run on it.
    const auto until = std::chrono::steady_clock::now() + limit;
    base::OrderedJSON st;
    do {
      st = ask({{"op", "status"}});
      if (st["status"]["state"] == state) return st;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "state never " << state << ": " << st.dump();
    return st;
  }
  // Looks at the engine itself and not at the reported state: a tunnel without a session is still
  // up here although "status" does not say "on".
  bool tunnelUp() {
    std::lock_guard lock(h->mu);
    return h->engine != nullptr;
  }
  // Gives nullptr for a device that has not been opened. The returned pointer shares ownership, so
  // the device can be examined after the helper has let go of it.
  std::shared_ptr<FakeDevice> device(size_t i) {
    std::lock_guard lock(devMu);
    return i < devices.size() ? devices[i] : nullptr;
  }

  // Declared first, so the sink is in place before SetUp runs and is taken off after the other
  // members are gone.
  tunnelLog log;
  testing::fakeWorld world;
  std::unique_ptr<server::testing::serverProcess> srv;
  std::filesystem::path dir;
  std::shared_ptr<helper> h;
  std::string sock;
  base::Listener listener;
  std::thread serving;
  // Guards devices.
  std::mutex devMu;
  std::vector<std::shared_ptr<FakeDevice>> devices;
};

TEST_F(ControlSurface, StatusWithoutAndWithATunnelCarryingTraffic) {
  auto off = ask({{"op", "status"}});
  // The whole text is compared, which also fixes the order of the members and that "paths" is
  // null, not an empty list, when there is no tunnel.
  EXPECT_EQ(base::WriteJSON(off),
            R"({"kill":false,"status":{"state":"off","since":0,"name":"","paths":null,"up":0,)"
            R"("down":0},"v":"0.4.1"})");
  EXPECT_EQ(base::WriteJSON(ask({{"op", "stop"}})), "{}");
  EXPECT_TRUE(log.lines().empty()) << "a stop without a tunnel logs nothing";

  echoServer echo;
  // Taken before the start request, so the printed time covers the connection to the server as
  // well as the echo.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}, {"kill", true}})), "{}");
  // Needs no waiting: the start is answered after the TUN device has been opened.
  auto dev = device(0);
  ASSERT_NE(dev, nullptr);
  // The client writes raw packets into the fake device. They pass through the engine and the
  // session, and the server makes the real connection to the echo service on loopback.
  TCPClient tcp(*dev, tun::testpkt::ip("10.111.0.2"), 40000, tun::testpkt::ip("127.0.0.1"), echo.port);
  // Begins without waiting for the state "on", so the measured time has no polling delay of
  // waitState in it.
  auto synAck = tcp.Handshake();
  ASSERT_TRUE(synAck.has_value());
  tcp.Send({'p', 'i', 'n', 'g'});
  auto first = tcp.Receive(4);
  const auto firstByte = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(std::string(first.begin(), first.end()), "ping");
  std::printf("start to the first echoed byte: %.1f ms\n",
              std::chrono::duration<double, std::milli>(firstByte).count());

  auto on = waitState("on");
  EXPECT_EQ(on["kill"], true);
  EXPECT_EQ(on["status"]["name"], "home");
  ASSERT_TRUE(on["status"]["paths"].is_array()) << on.dump();
  ASSERT_FALSE(on["status"]["paths"].empty());
  EXPECT_EQ(on["status"]["paths"][0]["t"], "udp");
  EXPECT_TRUE(on["status"]["paths"][0]["rtt"].is_number_integer());
  // Kept as the base for the second reading, since the handshake and the first four bytes are
  // already counted.
  const uint64_t up1 = on["status"]["up"], down1 = on["status"]["down"];
  EXPECT_GT(up1, 0u);
  EXPECT_GT(down1, 0u);
  // Three payloads of 1000 bytes go out and come back, so both counters must grow by more than
  // 3000. The strict comparison holds because they count more than the payload alone.
  for (int i = 0; i < 3; i++) tcp.Send(tun::testpkt::Bytes(1000, 'x'));
  EXPECT_EQ(tcp.Receive(3000).size(), 3000u);
  auto later = ask({{"op", "status"}});
  EXPECT_GT(later["status"]["up"].get<uint64_t>(), up1 + 3000);
  EXPECT_GT(later["status"]["down"].get<uint64_t>(), down1 + 3000);

  // The tunnel's DNS is in place while it is up and gone after.
  EXPECT_EQ(world.host->findInterface(testing::fakeWorld::kEth)->dns[0],
            std::vector<base::IPAddr>{*base::IPAddr::Parse("1.1.1.1")});
  EXPECT_EQ(base::WriteJSON(ask({{"op", "stop"}})), "{}");
  // The address the adapter had before the start must be back as soon as the stop is answered;
  // nothing here waits for it.
  EXPECT_EQ(world.host->findInterface(testing::fakeWorld::kEth)->dns[0],
            std::vector<base::IPAddr>{*base::IPAddr::Parse("192.0.2.53")});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"up on Halvik over udp", "down (user)"}));
  EXPECT_TRUE(dev->closed());
}

TEST_F(ControlSurface, ServerQuestions) {
  // Without a session none of these questions can reach the server, so its prepared answers are
  // all still there for the cases below.
  for (const char* op : {"places", "account", "emergency", "latest", "referrals", "claim"})
    EXPECT_EQ(base::WriteJSON(ask({{"op", op}})), R"({"err":"not connected"})") << op;

  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}})), "{}");
  // The questions need a session; asked before this they could still get "not connected".
  waitState("on");

  auto places = ask({{"op", "places"}});
  EXPECT_FALSE(places.contains("err")) << places.dump();
  EXPECT_TRUE(places.contains("places")) << places.dump();

  // Good, empty and invalid answers, in the order the server gives them.
  struct Case {
    const char* op;
    std::string want;
  };
  // Rows of the same op must keep their order, because the server hands out its answers one after
  // the other. Empty and invalid answers share one error text. For "latest" an empty version is no
  // error and gives an empty object.
  const Case cases[] = {
      {"claim", R"({"claim":{"id":12345678901234567890,"days":7.50}})"},
      {"claim", R"({"err":"bad claim answer"})"},
      {"claim", R"({"err":"bad claim answer"})"},
      {"emergency", R"({"emergency":["halvik://e1"]})"},
      {"emergency", R"({"err":"bad emergency answer"})"},
      {"emergency", R"({"err":"bad emergency answer"})"},
      {"account", R"({"account":{"sub":"alice"}})"},
      {"account", R"({"err":"bad account answer"})"},
      {"account", R"({"err":"bad account answer"})"},
      {"latest", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The raw answer line keeps the server's digits.
    auto conn = base::DialUnix(base::Context::Background(), sock);
    // Goes on with the next row instead of ending the test. The skipped question leaves its answer
    // at the server, so later rows of the same op would then see the answer meant for the row
    // before.
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().text();
      continue;
    }
    // "id" and "app" go along with every op, so one request form serves the whole table. The line
    // feed ends the request, as the sending side stays open.
    std::string line = base::WriteJSON(base::JSON{{"op", c.op}, {"id", 3}, {"app", "1.0"}}) + "\n";
    conn->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    EXPECT_EQ(halvik::testing::readToEnd(*conn), c.want + "\n");
  }

  auto refs = ask({{"op", "referrals"}});
  ASSERT_TRUE(refs.contains("qr")) << refs.dump();
  // The helper adds the "qr" member, which the server's answer does not have. 21 modules a side is
  // the smallest QR code, and "bits" holds one character for each module: 441 at size 21.
  const int size = refs["qr"]["size"];
  EXPECT_GE(size, 21);
  EXPECT_EQ(refs["qr"]["bits"].get<std::string>().size(), size_t(size) * size);
  EXPECT_EQ(refs["referrals"]["Link"], "https://halvik.example/r/alice");
  // The prepared empty answer and then the invalid one; both must fail without a "qr" or a stale
  // link from the good answer.
  EXPECT_EQ(base::WriteJSON(ask({{"op", "referrals"}})), R"({"err":"bad referrals answer"})");
  EXPECT_EQ(base::WriteJSON(ask({{"op", "referrals"}})), R"({"err":"bad referrals answer"})");
}

TEST_F(ControlSurface, StartsUpdatesAndBadURIs) {
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}})), "{}");
  waitState("on");
  // A new config for another server key is not taken, and that is no error.
  EXPECT_EQ(base::WriteJSON(ask({{"op", "update"}, {"uri", v1URI(server::testing::randomKeyPair(), "other")}})), "{}");
  // The old name shows that the running tunnel kept its config, since the "{}" above does not tell
  // a refused update from one that was taken.
  EXPECT_EQ(waitState("on")["status"]["name"], "home");

  // A URI that cannot be read must fail before the running tunnel is touched: the engine stays and
  // the log below shows no "down" for it.
  auto bad = ask({{"op", "start"}, {"uri", "halvik://not-base64!"}});
  EXPECT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_TRUE(tunnelUp());
  EXPECT_EQ(waitState("on")["status"]["name"], "home");

  // A valid start with a tunnel up replaces it: the first device is closed and a second one
  // opened, logged as "down (restart)" between two "up" lines.
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", v1URI(srv->key, "second")}})), "{}");
  EXPECT_EQ(waitState("on")["status"]["name"], "second");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"up on Halvik over udp", "down (restart)",
                                                   "up on Halvik over udp"}));
  EXPECT_TRUE(device(0)->closed());
  EXPECT_FALSE(device(1)->closed());
}

TEST_F(ControlSurface, FailedHostConfigurationLeavesNothingBehind) {
  // The state to return to, read before the start changes anything.
  const auto dnsBefore = world.host->findInterface(testing::fakeWorld::kEth)->dns[0];
  const auto routesBefore = world.host->routeTable(platform::Family::V4).size();
  // Lets "addRoute" fail and every other host operation succeed, so the start breaks off half way,
  // with the device already open.
  world.host->setFailure([](std::string_view op) {
    return op == "addRoute" ? base::New("add route: access denied") : base::Error();
  });
  auto got = ask({{"op", "start"}, {"uri", uri()}});
  EXPECT_TRUE(got.contains("err")) << got.dump();
  // Lifted before the checks, so that they and the tear-down run on a host that works again.
  world.host->setFailure(nullptr);
  EXPECT_FALSE(tunnelUp());
  EXPECT_EQ(ask({{"op", "status"}})["status"]["state"], "off");
  // The device must exist, or the start would have failed too early for this test to show any
  // clean-up.
  ASSERT_NE(device(0), nullptr);
  EXPECT_TRUE(device(0)->closed());
  EXPECT_FALSE(world.host->findInterface(testing::fakeWorld::kTunLuid).has_value());
  EXPECT_EQ(world.host->findInterface(testing::fakeWorld::kEth)->dns[0], dnsBefore);
  EXPECT_EQ(world.host->routeTable(platform::Family::V4).size(), routesBefore);
  // A state file left here would describe a tunnel that does not exist.
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ControlSurface, KillSwitchOffTakesTheTunnelDownAfterTheSessionIsLost) {
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}, {"kill", false}})), "{}");
  waitState("on");
  srv->stop();
  // Taken after the server has stopped, so the lower bound below is measured from a moment when
  // the session can no longer be served.
  const auto lost = std::chrono::steady_clock::now();
  // Far longer than the 1 s limit, because the engine must first notice that the server is gone
  // before the time without a session starts to count.
  const auto until = lost + 90s;
  while (tunnelUp() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(tunnelUp());
  // The tunnel must not fall at the first sign of a lost session but last at least the configured
  // limit.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, h->set.noSessionLimit);
  // The tear-down logs once the engine has stopped.
  while (log.lines().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::printf("session lost to tunnel down: %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
  // The text says 30 s although this test sets noSessionLimit to 1 s: the message does not follow
  // the setting.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"up on Halvik over udp",
                                                   "down (no session for 30 s, kill switch off)"}));
  EXPECT_EQ(world.host->findInterface(testing::fakeWorld::kEth)->dns[0],
            std::vector<base::IPAddr>{*base::IPAddr::Parse("192.0.2.53")});
}

TEST_F(ControlSurface, KillSwitchOnKeepsTheTunnelUpWithoutASession) {
  // Stopped before the start, so there is no session at any time; the start must still succeed and
  // hold the tunnel.
  srv->stop();
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}, {"kill", true}})), "{}");
  // Four times the limit, 4 s here, gives a tear-down that ignored the kill switch ample time to
  // show.
  std::this_thread::sleep_for(h->set.noSessionLimit * 4);
  EXPECT_TRUE(tunnelUp());
  auto st = ask({{"op", "status"}});
  EXPECT_NE(st["status"]["state"], "on");
  EXPECT_EQ(st["kill"], true);
}

// Text as a user pastes it from a message: broken across lines and indented.
std::string pasted(const std::string& text) {
  // A text of 70 characters becomes pieces of 30, 30 and 10, each followed by a line break and
  // four spaces, so the result also ends in white space. Empty text stays empty.
  std::string out;
  for (size_t i = 0; i < text.size(); i += 30) out += text.substr(i, 30) + "\r\n    ";
  return out;
}

// Removes the line end that the operator tool prints after its value.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(ControlSurface, TokenPastedAcrossLines) {
  // Reads the server's own config file, so that the token is made with the same keys the running
  // server uses.
  auto cfg = server::LoadServerConfig((srv->dir / "server.json").string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  std::ostringstream out;
  // configCommand returns an error that is false on success and writes the token to out.
  ASSERT_FALSE(server::configCommand(
      "token", {"--client", base::EncodeBase64URL(srv->client.Public)}, *cfg,
      token::BuiltinAccessTable(), out));
  auto got = ask({{"op", "token"}, {"uri", uri()}, {"token", pasted(trimmed(out.str()))}});
  ASSERT_TRUE(got.contains("uri")) << got.dump();
  auto c = core::ParseConfig(got["uri"].get<std::string>());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The config handed in was version 1; adding a token must turn it into a version 2 config.
  EXPECT_EQ(c->V, 2);
  EXPECT_EQ(c->Server, "127.0.0.1:1");
}

TEST_F(ControlSurface, RegisterAnsweredDevicesFullThenWithAReplacement) {
  auto cfg = server::LoadServerConfig((srv->dir / "server.json").string());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The access key must lead to the server of this test, so its real UDP address is set as the
  // endpoint. This changes the local copy and not the running server.
  cfg->endpoints = {{.Addr = srv->udp, .Transports = "udp"}};
  std::ostringstream out;
  ASSERT_FALSE(server::configCommand("access", {"--sub", "alice", "--days", "30"}, *cfg,
                                     token::BuiltinAccessTable(), out));
  const std::string accessKey = trimmed(out.str());

  // The first device takes the account's only slot.
  auto first = ask({{"op", "access"}, {"key", pasted(accessKey)}});
  ASSERT_TRUE(first.contains("uri")) << first.dump();
  const std::string uriA = first["uri"];
  // The helper plays both devices in turn. The "device" name given at the start is what the server
  // lists as the model later on.
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uriA}, {"device", "laptop"}})), "{}");
  waitState("on");
  auto regA = ask({{"op", "register"}, {"uri", uriA}});
  ASSERT_TRUE(regA.contains("uri")) << regA.dump();

  // A second device finds the account full and sees the first one listed.
  auto second = ask({{"op", "access"}, {"key", accessKey}});
  ASSERT_TRUE(second.contains("uri")) << second.dump();
  const std::string uriB = second["uri"];
  // Takes the place of the first device's tunnel, since a helper holds one at a time. The first
  // device's registration at the server stays, which is why the next one finds the account full.
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uriB}, {"device", "phone"}})), "{}");
  waitState("on");
  auto full = ask({{"op", "register"}, {"uri", uriB}});
  EXPECT_EQ(full["err"], "devices full") << full.dump();
  ASSERT_TRUE(full["devices"].is_array()) << full.dump();
  ASSERT_EQ(full["devices"].size(), 1u);
  EXPECT_EQ(full["devices"][0]["model"], "laptop");
  EXPECT_EQ(full["devices"][0]["platform"], "windows");

  // The key comes from the list in the refusal, as a user would pick the device to give up; its
  // slot then goes to this device.
  auto replaced =
      ask({{"op", "register"}, {"uri", uriB}, {"replace", full["devices"][0]["key"]}});
  EXPECT_FALSE(replaced.contains("err")) << replaced.dump();
  ASSERT_TRUE(replaced.contains("uri")) << replaced.dump();
  auto c = core::ParseConfig(replaced["uri"].get<std::string>());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A serial above zero marks the config that came from the registration.
  EXPECT_GT(c->Serial(), 0u);
}

TEST_F(ControlSurface, StatusRoundTripsPerSecondWithATunnelUp) {
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}})), "{}");
  waitState("on");
  constexpr int kRounds = 2000;
  int good = 0;
  const auto began = std::chrono::steady_clock::now();
  // Each answer with a "status" member adds one. The count is checked, while the rate is printed
  // for reading and has no threshold.
  for (int i = 0; i < kRounds; i++) good += ask({{"op", "status"}}).contains("status");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(good, kRounds);
  std::printf("status round trips with a tunnel up: %.0f per second\n", kRounds / secs);
}

// Without the service's collector (its start-up open failed) the engine records nothing of its
// own, whatever "logging" said: no segment appears over a statistics period.
TEST_F(ControlSurface, NoCollectorMeansNoTelemetry) {
  // The premise of the test: with a collector present the check for files would mean something
  // else.
  ASSERT_EQ(h->logs, nullptr);
  EXPECT_EQ(base::WriteJSON(ask({{"op", "logging"}, {"on", false}})), "{}");
  ASSERT_EQ(base::WriteJSON(ask({{"op", "start"}, {"uri", uri()}})), "{}");
  waitState("on");
  // Three periods of 200 ms, so at least one round of statistics falls into the wait.
  std::this_thread::sleep_for(h->set.engineTiming.StatsMax * 3);
  size_t files = 0;
  // Counts files lying directly in a folder named "logs" at any depth, so that records written
  // under another parent folder are found too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().parent_path().filename() == "logs") files++;
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

}  // namespace
}  // namespace halvik::helper
