// Keeping a session: back-off after failures, redials cut short, attempts aborted by a new
// config, Dial's wait, status while reconnecting, sessions lost and made again, and Stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_rig.h"

namespace halvik::core {
namespace {

using namespace testing;

// An absent field reads as -1, a value none of the checks below accept, so a check such as "ms" >=
// 0 also proves that the event carried the field.
int64_t fieldInt(const recorded& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? -1 : it->second.get<int64_t>();
}
// An absent field reads as "<absent>", so comparing it with an expected text fails and shows the
// reason instead of dereferencing the end iterator.
std::string fieldText(const recorded& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<absent>" : it->second.get<std::string>();
}

// Five failures give the four gaps to be measured. The address refuses connections, so an attempt
// costs little time and a gap is nearly all back-off.
TEST(EngineBackoff, FailuresWaitLongerEachTimeWithinTheirBounds) {
  eventLog log;
  Options o = optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log);
  // Small enough to keep the test short: the four waits come to at most 1.5 * (2 + 4 + 8 + 15) *
  // 40 ms = 1.74 s, well inside the 15 s limit.
  const auto unit = 40ms;
  o.Timing.BackoffUnit = unit;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e) << e.error().text();
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("connect_fail", 5, 15s));
  (*e)->Stop();

  auto fails = log.of("connect_fail");
  // The count starts at 1 and rises by one with each failure in a row.
  for (size_t i = 0; i < fails.size(); ++i) EXPECT_EQ(fieldInt(fails[i], "count"), int64_t(i) + 1);
  // The wait after failure n: half of 2, 4, 8, 15 units plus up to the whole of it.
  const int64_t bases[] = {2, 4, 8, 15};
  // Gap n lies between half and one and a half times its base. For n = 0 that is 40 to 120 ms, for
  // n = 3 it is 300 to 900 ms. Only the upper bound gets slack, for the next attempt itself and
  // for a slow machine; a wait that is too short is an error on any machine.
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n + 1);
    const auto gap = fails[n + 1].at - fails[n].at;
    EXPECT_GE(gap, unit * bases[n] / 2);
    EXPECT_LE(gap, unit * bases[n] * 3 / 2 + 250ms * kSlow);
    EXPECT_NE(fieldText(fails[n], "err"), "");
    EXPECT_GE(fieldInt(fails[n], "ms"), 0);
  }
  // One start event covers the whole run, however many attempts follow it.
  auto start = log.of("start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(fieldText(start[0], "transports"), "tcp");
}

// The state is "connecting" as long as no session has ever been up; after a lost session the same
// wait reads "reconnecting", as a later test shows.
TEST(EngineStatus, BeforeTheFirstSessionReportsConnectingWithTheLastError) {
  eventLog log;
  Options o = optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log);
  // The first wait is then at least 10 s, so the engine is still in it when the status is read and
  // no second failure can replace the error compared below.
  o.Timing.BackoffUnit = 10s;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("connect_fail", 1, 5s));
  core::Status st = (*e)->Status();
  EXPECT_EQ(st.State, "connecting");
  EXPECT_EQ(st.Name, "test");
  EXPECT_EQ(st.Up, 0u);
  EXPECT_EQ(st.Down, 0u);
  // Without a session the paths are unset, not an empty list, and the JSON form shows that as
  // null.
  EXPECT_FALSE(st.Paths);
  EXPECT_EQ(st.Err, fieldText(log.of("connect_fail")[0], "err"));
  EXPECT_TRUE(st.JSON()["paths"].is_null());
  EXPECT_EQ(st.JSON()["err"], st.Err);
  (*e)->Stop();
  EXPECT_EQ((*e)->Status().State, "off");
}

// What cuts a back-off wait short.
struct redialCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Gets the running engine and the config it was started with, so that a case can hand the very
  // same config back.
  std::function<void(Engine&, const core::Config&)> poke;
};

class EngineRedial : public ::testing::TestWithParam<redialCase> {};

// With a wait of at least 20 s, a second failure inside the 5 s limit can only come from the poke.
// Its count of 2 shows that the poke ends the wait without starting the back-off series afresh.
TEST_P(EngineRedial, CutsTheBackoffShortKeepingTheCount) {
  eventLog log;
  const core::Config c = configFor(refusingAddr(), randomKeys().Public, randomKeys());
  Options o = optionsFor(c, log);
  o.Timing.BackoffUnit = 20s;  // the first wait alone would be 20 to 60 s
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("connect_fail", 1, 5s));
  GetParam().poke(**e, c);
  EXPECT_TRUE(log.await("connect_fail", 2, 5s));
  (*e)->Stop();
  auto fails = log.of("connect_fail");
  ASSERT_GE(fails.size(), 2u);
  EXPECT_EQ(fieldInt(fails[1], "count"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Pokes, EngineRedial,
    ::testing::Values(redialCase{"NetworkChanged", [](Engine& e, const core::Config&) { e.NetworkChanged(); }},
                      redialCase{"UpdateConfig",
                                 [](Engine& e, const core::Config& c) {
                                   // UpdateConfig returns an error that tests true when set, so
                                   // false means accepted. An unchanged config is enough to
                                   // trigger the redial.
                                   EXPECT_FALSE(e.UpdateConfig(c));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Both configs carry the same server and client keys and differ only in the address: a config with
// another key would be refused and the attempt would go on.
TEST(EngineUpdateConfig, AbortsTheAttemptInProgressWithoutAFailure) {
  testServer server;
  blackHole hole;
  const crypto::KeyPair client = randomKeys();
  eventLog log;
  auto e = Start(optionsFor(configFor(hole.addr(), server.keys.Public, client), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  std::this_thread::sleep_for(300ms);  // the handshake to the black hole is under way
  const base::Time asked = base::Now();
  ASSERT_FALSE((*e)->UpdateConfig(configFor(server.tcpAddr(), server.keys.Public, client)));
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  EXPECT_LT(log.of("session_up")[0].at - asked, 5s * kSlow) << "the aborted attempt ran on";
  // An attempt given up for a new config is not a failure: it is neither reported nor counted
  // towards the back-off.
  EXPECT_EQ(log.count("connect_fail"), 0u);
  auto updates = log.of("config_update");
  ASSERT_EQ(updates.size(), 1u);
  // One server address over one transport makes one dial.
  EXPECT_EQ(fieldInt(updates[0], "dials"), 1);
  EXPECT_EQ((*e)->Status().State, "on");
  (*e)->Stop();
}

TEST(EngineUpdateConfig, AnotherKeyIsRefusedAndTheSameKeysKeepTheSession) {
  testServer server;
  const crypto::KeyPair client = randomKeys();
  const core::Config c = configFor(server.tcpAddr(), server.keys.Public, client);
  eventLog log;
  auto e = Start(optionsFor(c, log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  auto s = engineProbe::current(**e);
  // The version of the dial list: it stays put when a config is refused and rises by one when a
  // config is accepted.
  const int64_t version = engineProbe::dialV(**e);

  // Each copy differs from the running config in a single key, so each refusal is down to that key
  // alone.
  core::Config otherServer = c, otherClient = c;
  otherServer.ServerPub = base::EncodeBase64URL(randomKeys().Public);
  otherClient.Key = base::EncodeBase64URL(randomKeys().Private);
  for (const core::Config* bad : {&otherServer, &otherClient}) {
    base::Error err = (*e)->UpdateConfig(*bad);
    EXPECT_EQ(err.text(), "config: new server or client key; reconnect");
  }
  EXPECT_EQ(engineProbe::dialV(**e), version);
  EXPECT_EQ(log.count("config_update"), 0u);

  // A change of name alone still counts as a new config: it raises the version and is logged,
  // though the session stays.
  core::Config renamed = c;
  renamed.Name = "renamed";
  ASSERT_FALSE((*e)->UpdateConfig(renamed));
  EXPECT_EQ(engineProbe::dialV(**e), version + 1);
  EXPECT_EQ(log.count("config_update"), 1u);
  EXPECT_EQ((*e)->Status().Name, "renamed");
  // Leaves time for a wrongly dropped session to disappear; checked at once, the old one might
  // still be in place.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engineProbe::current(**e), s) << "the session is kept across a config with the same keys";
  EXPECT_EQ(log.count("session_up"), 1u);
  (*e)->Stop();
}

TEST(EngineUpdateConfig, ASessionUpTakesTheNewDialList) {
  testServer server;
  const crypto::KeyPair client = randomKeys();
  core::Config c = configFor(server.tcpAddr(), server.keys.Public, client);
  eventLog log;
  auto e = Start(optionsFor(c, log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  auto s = engineProbe::current(**e);

  c.Transports = "tcp,udp";
  c.UDPPort = std::stoll(server.udpAddr().substr(server.udpAddr().rfind(':') + 1));
  ASSERT_FALSE((*e)->UpdateConfig(c));
  ASSERT_TRUE(waitFor([&] { return s->NumPaths() == 2; }, 5s * kSlow)) << "no path over the new dial";
  EXPECT_TRUE(waitFor([&] {
    auto ups = log.of("path_up");  // reported just after the path is added
    return std::any_of(ups.begin(), ups.end(),
                       [](const recorded& r) { return r.fields.at("transport") == "udp"; });
  }, 2s * kSlow));
  EXPECT_EQ(engineProbe::current(**e), s);
  // One server over two transports makes two dials.
  EXPECT_EQ(fieldInt(log.of("config_update")[0], "dials"), 2);
}

TEST(EngineDial, WaitsForASessionThatComesUp) {
  testServer server;
  const crypto::KeyPair client = randomKeys();
  eventLog log;
  // The address refuses, but the key is already the real server's, so the later config with the
  // working address is accepted.
  Options o = optionsFor(configFor(refusingAddr(), server.keys.Public, client), log);
  // Left alone, the next attempt would be at least 20 s away, so a Dial that succeeds within 10 s
  // owes it to the new config.
  o.Timing.BackoffUnit = 20s;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("connect_fail", 1, 5s));
  const base::Time called = base::Now();
  // Starts as an error, so the check below passes only if the thread stored a stream. The thread
  // writes it and this one reads it only after the join, so no lock is needed.
  base::Result<std::shared_ptr<session::Stream>> st = base::New("not dialled");
  std::thread dialer([&] { st = (*e)->Dial("echo"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE((*e)->UpdateConfig(configFor(server.tcpAddr(), server.keys.Public, client)));
  dialer.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(base::Now() - called, 300ms);
  EXPECT_LT(base::Now() - called, 10s);
  EXPECT_EQ(echo(**st, "through the new session"), "through the new session");
  // A Dial that had to wait but got its stream is not counted as a failed open.
  EXPECT_EQ(engineProbe::openFail(**e), 0);
  (*e)->Stop();
}

// The two failures differ in text and in time: a running engine waits out SessionWait and says "no
// session", a stopped one answers at once with "session closed". Both add to the count of failed
// opens.
TEST(EngineDial, GivesUpAfterItsTimeoutAndFailsOnceStopped) {
  eventLog log;
  Options o = optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log);
  o.Timing.SessionWait = 300ms;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  const base::Time called = base::Now();
  auto st = (*e)->Dial("example.com:443");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no session");
  EXPECT_GE(base::Now() - called, 300ms);
  EXPECT_LT(base::Now() - called, 3s * kSlow);
  EXPECT_EQ(engineProbe::openFail(**e), 1);
  (*e)->Stop();
  const base::Time after = base::Now();
  st = (*e)->Dial("example.com:443");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "session closed");
  EXPECT_LT(base::Now() - after, 100ms * kSlow);
  EXPECT_EQ(engineProbe::openFail(**e), 2);
}

TEST(EngineSessionLookup, ZeroTimeOutChecksOnce) {
  eventLog log;
  auto e = Start(optionsFor(configFor(refusingAddr(), randomKeys().Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  const base::Time called = base::Now();
  // A wait of zero looks once and returns, even though the engine is still trying to connect.
  auto s = engineProbe::session(**e, base::Duration(0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no session");
  EXPECT_LT(base::Now() - called, 50ms * kSlow);
  (*e)->Stop();
}

TEST(EngineStatus, ASessionWithoutPathsReadsReconnecting) {
  testServer server;
  eventLog log;
  auto e = Start(optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  core::Status up = (*e)->Status();
  EXPECT_EQ(up.State, "on");
  ASSERT_TRUE(up.Paths);
  ASSERT_EQ(up.Paths->size(), 1u);
  EXPECT_EQ((*up.Paths)[0].Transport, "tcp");

  server.stop(false);  // vanishes without a CLOSE: the session waits to resume
  // The session outlives its last path, so the sign to wait for is the paths becoming unset, not
  // the session going away.
  ASSERT_TRUE(waitFor([&] { return !(*e)->Status().Paths; }, 5s * kSlow));
  core::Status st = (*e)->Status();
  EXPECT_EQ(st.State, "reconnecting");
  EXPECT_TRUE(st.JSON()["paths"].is_null());
  // The engine's own state is still "on"; Status reports "reconnecting" because the session has no
  // path left.
  EXPECT_EQ(engineProbe::state(**e), "on");
  EXPECT_TRUE(log.await("path_down", 1, 2s));
  EXPECT_EQ(fieldText(log.of("path_up")[0], "transport"), "tcp");
  (*e)->Stop();
}

TEST(EngineSession, LostAndMadeAgainWithAStreamUserSeeingAnError) {
  testServer server;
  eventLog log;
  auto e = Start(optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  // No wait for session_up is needed first, as Dial itself waits for the session.
  auto st = (*e)->Dial("echo");
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(echo(**st, "before"), "before");
  auto first = engineProbe::current(**e);

  server.only()->Close();
  std::vector<uint8_t> buf(16);
  auto r = (*st)->Read(buf);  // wakes with the session's end instead of hanging
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.text(), "closed by peer: bye");

  ASSERT_TRUE(log.await("session_up", 2, 10s));
  auto down = log.of("session_down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(fieldText(down[0], "err"), "closed by peer: bye");
  EXPECT_GE(fieldInt(down[0], "dur_s"), 0);
  // The end of a session is not a failed connect, and the redial succeeds at its first try.
  EXPECT_EQ(log.count("connect_fail"), 0u);
  auto again = (*e)->Dial("echo");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(echo(**again, "after"), "after");
  EXPECT_NE(engineProbe::current(**e), first);
  EXPECT_EQ((*e)->Status().State, "on");
  (*e)->Stop();
}

TEST(EngineStatus, ReconnectingAfterTheSessionEndedKeepsItsError) {
  testServer server;
  eventLog log;
  Options o = optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log);
  // Holds the engine in the wait after the failed redial, so that state and error stay still while
  // they are checked.
  o.Timing.BackoffUnit = 20s;
  auto e = Start(std::move(o));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  server.stop();  // says CLOSE and stops listening: the redial fails
  ASSERT_TRUE(log.await("connect_fail", 1, 5s));
  core::Status st = (*e)->Status();
  // Here the session is gone altogether, unlike the one that only lost its paths, yet the state
  // reads the same. The error is that of the latest failed redial, not the one that ended the
  // session.
  EXPECT_EQ(st.State, "reconnecting");
  EXPECT_EQ(st.Err, fieldText(log.of("connect_fail")[0], "err"));
  EXPECT_EQ(engineProbe::current(**e), nullptr);
  (*e)->Stop();
}

// Compares whole names. A task that the engine runs under a new name must be added here, or the
// Stop test will not notice it when it is left running.
bool engineThread(const std::string& name) {
  static const char* kNames[] = {"halvik-keep", "halvik-stats",  "halvik-upload", "halvik-engine",
                                 "halvik-send", "halvik-write", "halvik-recv"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

TEST(EngineStop, ReturnsOnlyAfterEveryTaskEnded) {
  testServer server;
  eventLog log;
  auto e = Start(optionsFor(configFor(server.tcpAddr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e);
  engineStopper guard{*e};
  auto st = (*e)->Dial("echo");
  ASSERT_TRUE(st);
  ASSERT_EQ(echo(**st, "x"), "x");
  auto names = threadNames();
  // Shows that the names are really found while the engine runs; otherwise their absence after
  // Stop would prove nothing.
  EXPECT_GE(std::count_if(names.begin(), names.end(), engineThread), 4);

  (*e)->Stop();
  names = threadNames();
  for (const auto& n : names) EXPECT_FALSE(engineThread(n)) << n << " still runs after Stop";
  EXPECT_EQ((*e)->Status().State, "off");
  EXPECT_EQ(log.count("stop"), 1u);
  // The stream is still held after Stop; reading it must return an error rather than block.
  uint8_t b;
  auto r = (*st)->Read(std::span<uint8_t>(&b, 1));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
}


// Servers that take the first handshake message and never answer it: a bound UDP socket, and a
// TCP listener that accepts every connection and holds it.
struct silentServers {
  // Port 0 lets the system choose a free port. The socket is never read: being bound is enough for
  // datagrams to be taken in without a reply.
  base::Socket udp = std::move(*base::ListenUDP("127.0.0.1:0"));
  base::Listener tcp = std::move(*base::ListenTCP("127.0.0.1:0"));
  // Keeps the accepted connections open, since a dropped socket would close and the client would
  // see an end instead of silence. Only the acceptor thread touches it while that thread runs.
  std::vector<base::Socket> held;
  // Declared last, because the thread starts during construction and uses the listener and the
  // list, which must exist by then.
  std::thread acceptor{[this] {
    while (auto c = tcp.Accept()) held.push_back(std::move(*c));
  }};
  // The order matters: closing the listener makes Accept fail, which ends the acceptor's loop; a
  // join before that would wait for ever.
  ~silentServers() {
    tcp.Close();
    acceptor.join();
  }
};

// The name is kept apart from the transports because "udp,tcp" has a comma, which a test name may
// not contain.
struct stopCase {
  const char* name;
  const char* transports;
};

class EngineStopDuringDial : public ::testing::TestWithParam<stopCase> {};

// A dial to a silent server waits for its reply up to the handshake time-out; Stop cuts it.
TEST_P(EngineStopDuringDial, EndsTheHandshakesAtOnce) {
  // Declared before the engine, so it is destroyed after it and stays silent but reachable for the
  // whole test.
  silentServers silent;
  const std::string t = GetParam().transports;
  // Lists the address of each transport in use, as the two sockets have ports of their own.
  // "udp,tcp" gives the UDP address, a comma and the TCP address; a single transport gives one
  // address and no comma.
  std::string servers;
  if (t.find("udp") != std::string::npos) servers = silent.udp.LocalAddr();
  if (t.find("tcp") != std::string::npos) servers += (servers.empty() ? "" : ",") + silent.tcp.Addr();
  core::Config c = configFor(servers, randomKeys().Public, randomKeys(), GetParam().transports);
  eventLog log;
  auto e = Start(optionsFor(c, log));
  ASSERT_TRUE(e) << e.error().text();
  engineStopper guard{*e};
  std::this_thread::sleep_for(700ms);  // every flow of the race is under way
  // Nothing has failed yet, so the handshakes are still waiting and Stop really has something to
  // cut.
  EXPECT_EQ(log.count("connect_fail"), 0u);
  const base::Time asked = base::Now();
  (*e)->Stop();
  EXPECT_LT(base::Now() - asked, 1s * kSlow) << "Stop waited for the handshakes";
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineStopDuringDial,
                         ::testing::Values(stopCase{"udp", "udp"}, stopCase{"tcp", "tcp"},
                                           stopCase{"both", "udp,tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a session up, the keeper of a second, silent server joins it; Stop cuts that join too.
TEST(EngineStop, EndsAJoinUnderWayAtOnce) {
  testServer server;
  silentServers silent;
  eventLog log;
  // Both addresses share one server key. Only the first server answers, so the session comes up
  // through it while the second is left to be joined.
  auto e = Start(optionsFor(configFor(server.tcpAddr() + "," + silent.tcp.Addr(), server.keys.Public, randomKeys()), log));
  ASSERT_TRUE(e) << e.error().text();
  engineStopper guard{*e};
  ASSERT_TRUE(log.await("session_up", 1, 5s));
  std::this_thread::sleep_for(300ms);  // the keeper's join to the silent server is under way
  const base::Time asked = base::Now();
  (*e)->Stop();
  EXPECT_LT(base::Now() - asked, 1s * kSlow) << "Stop waited for the join";
}

}  // namespace
}  // namespace halvik::core
