// The server's metrics scraped with curl while a client session runs: the output parses as the
// Prometheus text format, and the counters move as the session does (handshakes, paths, stream
// resets, bytes, store calls, sessions open).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "local_services.h"
#include "server/named.h"
#include "server/store.h"
#include "server_process.h"
#include "session_client.h"
#include "support/race_tasks.h"

namespace halvik::server {
namespace {

using namespace std::chrono_literals;
using testing::ask;
using testing::connect;
using testing::serverProcess;

// The samples of a scrape by series ("name{labels}"), or the first line that breaks the format.
struct scrape {
  std::map<std::string, double> samples;
  std::string badLine;
  double operator[](const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? 0 : it->second;
  }
};

scrape parseExposition(const std::string& text) {
  static const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]*( .*)?)");
  static const std::regex type(R"(# TYPE \S+ (counter|gauge|histogram|summary|untyped))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) (\S+)( -?[0-9]+)?)");
  scrape out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (l.empty()) continue;
    if (l[0] == '#') {
      if (!std::regex_match(l, comment) || (l.starts_with("# TYPE") && !std::regex_match(l, type))) {
        out.badLine = l;
        return out;
      }
      continue;
    }
    if (!std::regex_match(l, m, sample)) {
      out.badLine = l;
      return out;
    }
    char* end = nullptr;
    const std::string v = m[5];
    const double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size() && v != "+Inf" && v != "-Inf" && v != "NaN") {
      out.badLine = l;
      return out;
    }
    out.samples[m[1]] = d;
  }
  return out;
}

std::string curl(const std::string& url) {
  std::string out;
  FILE* p = ::popen(("curl -sS --max-time 10 " + url).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string metricsAddr(const serverProcess& srv) {
  const std::regex line(R"(listening metrics (\S+))");
  std::smatch m;
  const std::string log = srv.log();
  return std::regex_search(log, m, line) ? std::string(m[1]) : std::string();
}

// A server with its metrics listener on a free port, and the address of its exposition.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    server = std::make_unique<serverProcess>("127.0.0.1:9", R"("metrics":"127.0.0.1:0",)");
    ASSERT_FALSE(server->tcp.empty()) << server->log();
    const std::string addr = metricsAddr(*server);
    ASSERT_FALSE(addr.empty()) << server->log();
    url = "http://" + addr + "/metrics";
  }
  std::unique_ptr<serverProcess> server;
  std::string url;
};

TEST_F(Metrics, CountersMoveWithASessionAndParse) {
  serverProcess& srv = *server;

  const scrape before = parseExposition(curl(url));
  ASSERT_EQ(before.badLine, "");
  ASSERT_FALSE(before.samples.empty());
  EXPECT_EQ(before[R"(halvik_handshakes_total{reason="",result="accepted"})"], 0);

  testing::upperService upper;
  auto s = connect(srv, "tcp", srv.client);
  ASSERT_TRUE(s);
  auto r = ask(*s, upper.addr(), std::string(100'000, 'q'));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(ask(*s, "halvik:nothing", "").resetCode(), kResetRefused);
  // The gauges follow once a second.
  scrape during;
  for (int i = 0; i < 40; ++i) {
    during = parseExposition(curl(url));
    if (during[R"(halvik_sessions{state="open"})"] >= 1) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(during.badLine, "");
  EXPECT_EQ(during[R"(halvik_sessions{state="open"})"], 1);
  EXPECT_EQ(during[R"(halvik_handshakes_total{reason="",result="accepted"})"], 1);
  EXPECT_EQ(during[R"(halvik_paths_total{transport="tcp"})"], 1);
  EXPECT_GE(during[R"(halvik_stream_resets_total{code="1"})"], 1);
  EXPECT_GT(during["halvik_store_latency_seconds_count"], before["halvik_store_latency_seconds_count"]);
  s->Close();
  s->waitTasks();

  // The session's bytes count at its end, one direction after the other: a scrape may fall
  // between the two.
  scrape after;
  for (int i = 0; i < 50; ++i) {
    after = parseExposition(curl(url));
    if (after[R"(halvik_bytes_total{direction="in",transport="tcp"})"] > 100'000 &&
        after[R"(halvik_bytes_total{direction="out",transport="tcp"})"] > 100'000)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(after.badLine, "");
  EXPECT_GT(after[R"(halvik_bytes_total{direction="in",transport="tcp"})"], 100'000);
  EXPECT_GT(after[R"(halvik_bytes_total{direction="out",transport="tcp"})"], 100'000);

  // A revoked key is refused, and counted with its reason.
  const crypto::KeyPair revoked = testing::randomKeyPair();
  {
    auto db = store::Open(srv.db);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_FALSE((*db)->revoke(revoked.Public, 1));
  }
  session::Config cfg;
  cfg.HandshakeTimeout = 2s;
  EXPECT_FALSE(session::ClientMulti(base::Context::Background(), testing::dialsFor(srv, "tcp"), srv.key.Public,
                                    revoked, cfg)
                   .ok());
  const scrape last = parseExposition(curl(url));
  EXPECT_EQ(last[R"(halvik_handshakes_total{reason="revoked",result="refused"})"], 1);
  EXPECT_EQ(last[R"(halvik_handshakes_total{reason="",result="accepted"})"], 1);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// Scrapes until done(scrape) holds, for up to 5 s (the gauges follow once a second or so).
template <class F>
scrape scrapeUntil(const std::string& url, F done) {
  scrape got;
  for (int i = 0; i < 50; ++i) {
    got = parseExposition(curl(url));
    if (done(got)) break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

// The relays' refusals count among the stream resets; the paths are those open now, by
// transport, and go back down as the sessions end.
TEST_F(Metrics, RelayResetsCountAndPathsFollowTheOpenOnes) {
  serverProcess& srv = *server;
  const std::string refused = R"(halvik_stream_resets_total{code="1"})";
  const std::string tcpPaths = R"(halvik_paths_total{transport="tcp"})";
  const std::string udpPaths = R"(halvik_paths_total{transport="udp"})";

  auto overTCP = connect(srv, "tcp", srv.client);
  auto overUDP = connect(srv, "udp", srv.client);
  ASSERT_TRUE(overTCP && overUDP);
  // Outside the allowed destinations, over each kind of relay.
  for (const char* dest : {"10.0.0.1:80", "udp:10.0.0.1:53", "icmp:10.0.0.1"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(ask(*overTCP, dest, "").resetCode(), kResetRefused);
  }
  // A losing flow of the UDP race may hold a session of its own until it is told it is unused.
  const scrape during =
      scrapeUntil(url, [&](const scrape& m) { return m[udpPaths] == 1 && m[tcpPaths] == 1; });
  ASSERT_EQ(during.badLine, "");
  EXPECT_EQ(during[refused], 3);
  EXPECT_EQ(during[tcpPaths], 1);
  EXPECT_EQ(during[udpPaths], 1);
  EXPECT_NE(curl(url).find("# TYPE halvik_paths_total gauge"), std::string::npos);

  overTCP->Close();
  overTCP->waitTasks();
  const scrape oneLeft = scrapeUntil(url, [&](const scrape& m) { return m[tcpPaths] == 0; });
  EXPECT_EQ(oneLeft[tcpPaths], 0);
  EXPECT_EQ(oneLeft[udpPaths], 1);
  overUDP->Close();
  overUDP->waitTasks();
  const scrape none = scrapeUntil(url, [&](const scrape& m) { return m[udpPaths] == 0; });
  EXPECT_EQ(none[udpPaths], 0);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// The format check itself: lines that break it are found.
TEST(MetricsFormat, TheExpositionCheckFindsBrokenLines) {
  const std::pair<const char*, bool> cases[] = {
      {"# HELP a_total A counter\n# TYPE a_total counter\na_total 3\n", true},
      {"b{x=\"1\",y=\"two\"} 4.5e3 1700000000\n", true},
      {"c_bucket{le=\"+Inf\"} 7\n", true},
      {"# TYPE a_total thing\n", false},
      {"no value\n", false},
      {"d{x=1} 3\n", false},
      {"e 3 4 5\n", false},
      {"f twelve\n", false},
  };
  for (const auto& [text, good] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseExposition(text).badLine.empty(), good);
  }
}

}  // namespace
}  // namespace halvik::server
