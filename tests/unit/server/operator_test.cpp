// The server's configuration file and the operator's commands: malformed files, and keys,
// tokens, access keys and URIs that a client accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64url.h"
#include "base/keys.h"
#include "core/config.h"
#include "server/operator_tool.h"
#include "server/server_config.h"
#include "server/store.h"
#include "support/read_file.h"
#include "token/access.h"
#include "token/open.h"

namespace halvik::server {
namespace {

// Gives a well-formed 32-byte key as config text. Different fill bytes keep the roles apart: 1 for
// the server, 2 for reality, 3 for the operator and 4 for an allowed client.
std::string keyText(uint8_t fill) { return base::EncodeBase64URL(std::vector<uint8_t>(32, fill)); }

TEST(ServerConfig, FullFile) {
  // The raw string is closed and reopened around each keyText() call, so the keys are spliced into
  // otherwise literal JSON.
  const std::string text = R"({"udp":["127.0.0.1:4433"],"tcp":["127.0.0.1:4434"],
    "reality":{"listen":["127.0.0.1:8443"],"key":")" + keyText(2) + R"(","site":"www.example.com",
      "fallback":"www.example.com:443","short_ids":["ab12"]},
    "key":")" + keyText(1) + R"(","operator_key":")" + keyText(3) + R"(",
    "allow":[")" + keyText(4) + R"("],"places":["de","nl"],"version":"2.0","logs":"/tmp/l",
    "db":"/tmp/d.db","max_devices":5,"allow_dest":["127.0.0.0/8","::1"],"udp_idle_s":15,"max_streams":20000,
    "handshake_timeout_s":3,"named_delay_ms":{"place":2000,"account":0},"endpoints":[{"addr":"203.0.113.5:8443","transports":"reality"},{"addr":"203.0.113.5:4434","transports":"tcp,udp","udp_port":4433}]})";
  auto c = ParseServerConfig(text);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->udp, std::vector<std::string>{"127.0.0.1:4433"});
  EXPECT_EQ(c->tcp, std::vector<std::string>{"127.0.0.1:4434"});
  ASSERT_TRUE(c->reality.has_value());
  // A short id may be given with fewer digits than it can hold: "ab12" is two bytes, and the
  // remaining six are filled with zeros at the end.
  EXPECT_EQ(c->reality->shortIDs.front(), (transport::RealityShortID{0xab, 0x12, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c->key.Private, crypto::Key(*base::DecodeKey(keyText(1))));
  ASSERT_TRUE(c->operatorKey.has_value());
  EXPECT_EQ(c->allow.size(), 1u);
  EXPECT_EQ(c->maxDevices, 5);
  EXPECT_EQ(c->udpIdleSeconds, 15);
  EXPECT_EQ(c->maxStreams, 20000);
  EXPECT_EQ(c->handshakeSeconds, 3);
  ASSERT_EQ(c->allowDest.size(), 2u);
  // An address without a prefix length means that single host, so "::1" becomes a /128.
  EXPECT_EQ(c->allowDest[1].String(), "::1/128");
  // The file sets allow_dest only. Allowing destinations does not switch off the built-in deny
  // list, which stays when the file gives none of its own.
  EXPECT_EQ(c->denyDest, defaultDeniedDestinations());
  ASSERT_EQ(c->endpoints.size(), 2u);
  // The file does not repeat reality details per endpoint. An endpoint that offers reality gets
  // the public key derived from the reality private key, and the site as its SNI.
  ASSERT_TRUE(c->endpoints[0].RealityPub.has_value());
  EXPECT_EQ(*c->endpoints[0].RealityPub, token::Bytes(c->reality->key.Public.begin(), c->reality->key.Public.end()));
  EXPECT_EQ(c->endpoints[0].SNIs, std::vector<std::string>{"www.example.com"});
  // An endpoint without reality gets no reality key, although the server has one.
  EXPECT_FALSE(c->endpoints[1].RealityPub.has_value());
  EXPECT_EQ(c->endpoints[1].UDPPort, 4433);
  // A delay of 0 is kept as an entry and not dropped as if unset. The map sorts by name, so the
  // order in the file does not matter.
  EXPECT_EQ(c->namedDelayMs, (std::map<std::string, int64_t>{{"account", 0}, {"place", 2000}}));
}

TEST(ServerConfig, Malformed) {
  // A valid server key to put into the rows, so that each of them fails for its own fault and not
  // for a missing key.
  const std::string key = "\"key\":\"" + keyText(1) + "\"";
  struct bad {
    std::string text;
    const char* err;
  };
  // Each row pairs a config with the full error it must give, naming the field so that an operator
  // can find it. The token_days row uses the largest 64-bit integer, which would overflow if it
  // were turned into seconds before the range check.
  for (const bad& tc : std::vector<bad>{
           {"", "server config: not a JSON object"},
           {"[]", "server config: not a JSON object"},
           {"{" + key + "}", "server config: no listener (udp, tcp or reality)"},
           {R"({"udp":"127.0.0.1:1",)" + key + "}", "server config: udp: want a list of strings"},
           {R"({"udp":[1],)" + key + "}", "server config: udp: want a list of strings"},
           {R"({"udp":["127.0.0.1:1"]})", "server config: key is required"},
           {R"({"udp":["127.0.0.1:1"],"key":"abc"})", ""},
           {R"({"udp":["127.0.0.1:1"],"open":1,)" + key + "}", "server config: open: want true or false"},
           {R"({"udp":["127.0.0.1:1"],"max_devices":0,)" + key + "}", "server config: max_devices: want an integer of at least 1"},
           {R"({"udp":["127.0.0.1:1"],"allow_dest":["10.0.0.0/99"],)" + key + "}", "server config: allow_dest: bad prefix \"10.0.0.0/99\""},
           {R"({"udp":["127.0.0.1:1"],"reality":{"listen":["127.0.0.1:2"],"key":")" + keyText(2) + R"("},)" + key + "}",
            "server config: reality needs a site and a fallback"},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"addr":"h:1","transports":"reality"}],)" + key + "}",
            "server config: endpoints: reality offered without \"reality\""},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"transports":"udp"}],)" + key + "}", "server config: endpoints: addr is required"},
           {R"({"udp":["127.0.0.1:1"],"named_delay_ms":[2000],)" + key + "}", "server config: named_delay_ms: want an object"},
           {R"({"udp":["127.0.0.1:1"],"named_delay_ms":{"place":-1},)" + key + "}", "server config: named_delay_ms: place: want an integer of at least 0"},
           {R"({"udp":["127.0.0.1:1"],"named_delay_ms":{"place":"2s"},)" + key + "}", "server config: named_delay_ms: place: want an integer of at least 0"},
           {R"({"udp":["127.0.0.1:1"],"named_answers":["x"],)" + key + "}", "server config: named_answers: want an object"},
           {R"({"udp":["127.0.0.1:1"],"named_answers":{"claim":"x"},)" + key + "}", "server config: claim: want a list of strings"},
           {R"({"udp":["127.0.0.1:1"],"named_answers":{"claim":[1]},)" + key + "}", "server config: claim: want a list of strings"},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"addr":"h:1","transports":"udp","udp_port":99999}],)" + key + "}",
            "server config: udp_port: want an integer from 0 to 65535"},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"addr":"h:abc","transports":"udp"}],)" + key + "}",
            "server config: endpoints: addr \"h:abc\": want host:port"},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"addr":"[::1:5","transports":"udp"}],)" + key + "}",
            "server config: endpoints: addr \"[::1:5\": want host:port"},
           {R"({"udp":["127.0.0.1:1"],"endpoints":[{"addr":"a b:5","transports":"udp"}],)" + key + "}",
            "server config: endpoints: addr \"a b:5\": want host:port"},
           {R"({"udp":["127.0.0.1:1"],"token_days":9223372036854775807,)" + key + "}",
            "server config: token_days: want an integer from 1 to 36500"},
           {R"({"udp":["127.0.0.1:1"],"max_sessions":0,)" + key + "}", "server config: max_sessions: want an integer of at least 1"},
           {R"({"udp":["127.0.0.1:1"],"max_streams":0,)" + key + "}", "server config: max_streams: want an integer of at least 1"},
           {R"({"udp":["127.0.0.1:1"],"handshake_timeout_s":0,)" + key + "}",
            "server config: handshake_timeout_s: want an integer from 1 to 3600"},
       }) {
    SCOPED_TRACE(tc.text);
    auto c = ParseServerConfig(tc.text);
    // Stops the whole test when a bad config is accepted, since the checks below read the error of
    // a failed result.
    ASSERT_FALSE(c.ok());
    // An empty err marks the row with an undecodable key. The end of that message comes from the
    // key decoder, so only the part in front of it is checked.
    if (*tc.err) {
      EXPECT_EQ(c.error().text(), tc.err);
    } else {
      EXPECT_TRUE(c.error().text().starts_with("server config: key: ")) << c.error().text();
    }
  }
}

// Gives each test a parsed server config, an access key table and its own database file. Tests run
// commands through command(), then open the same file through the store to see what was recorded,
// so they check both the printed text and the lasting effect.
struct operatorFixture : ::testing::Test {
  operatorFixture() {
    // A real file is needed because the command and the checks open the store separately by path.
    // The process id keeps parallel runs apart.
    db = ::testing::TempDir() + "/halvik_operator_" + std::to_string(::getpid()) + ".db";
    // Starts without old records; a subscription left by an earlier run would make the command
    // that adds it fail.
    std::filesystem::remove(db);
    const std::string text = R"({"udp":["127.0.0.1:4433"],"tcp":["127.0.0.1:4434"],
      "reality":{"listen":["127.0.0.1:8443"],"key":")" + keyText(2) + R"(","site":"www.example.com",
      "fallback":"www.example.com:443","short_ids":["ab12"]},"key":")" + keyText(1) +
                             R"(","operator_key":")" + keyText(3) + R"(","db":")" + db + R"(",
      "endpoints":[{"addr":"203.0.113.5:4434","transports":"tcp,udp","udp_port":4433}]})";
    // Taken without a check, so the text above has to remain a valid config whenever the parser's
    // rules change.
    cfg = *ParseServerConfig(text);
    // The key must be filled before the table is built, because the table takes a copy of it under
    // id 1.
    tableKey.fill(9);
    table = token::AccessKeyTable{{1, tableKey}};
  }
  ~operatorFixture() override { std::filesystem::remove(db); }
  // Turns the command's two outputs into one result: the error if it failed, otherwise everything
  // it printed. Text printed before a failure is dropped.
  base::Result<std::string> command(const std::string& name, const std::vector<std::string>& args) {
    std::ostringstream out;
    if (auto err = configCommand(name, args, cfg, table, out)) return err;
    return out.str();
  }
  // Opens the store anew on each call, so it sees what the command left on disk. A client counts
  // as let in when its public key is stored as a device.
  bool admitted(const crypto::Key& k) { return (*store::Open(db))->findDevice(k).has_value(); }

  std::string db;
  ServerConfig cfg;
  token::Key32 tableKey{};
  token::AccessKeyTable table;
};

TEST_F(operatorFixture, KeygenMakesMatchingPairs) {
  for (const char* kind : {"x25519", "ed25519"}) {
    SCOPED_TRACE(kind);
    std::ostringstream out;
    ASSERT_FALSE(keygenCommand({kind}, out));
    // The output is read as four words separated by white space, a label and a key for each half,
    // so the test does not depend on the exact spacing.
    std::istringstream in(out.str());
    std::string l1, priv, l2, pub;
    in >> l1 >> priv >> l2 >> pub;
    EXPECT_EQ(l1, "private:");
    EXPECT_EQ(l2, "public:");
    auto p = base::DecodeKey(priv);
    ASSERT_TRUE(p.ok());
    // Computes the public key again from the printed private key, which proves that the two belong
    // together. The two key types use different curve operations, so each needs its own function.
    auto derived = std::string(kind) == "x25519" ? token::x25519Public(*p) : token::ed25519Public(*p);
    EXPECT_EQ(base::EncodeBase64URL(*derived), pub);
  }
  std::ostringstream out;
  EXPECT_EQ(keygenCommand({"rsa"}, out).text(), "keygen: unknown key type \"rsa\"");
}

// A fresh folder for files that a command writes.
struct tempFolder {
  // Clears the folder before use as well as after, since init refuses to write over a file that an
  // aborted run left there.
  tempFolder() {
    path = std::filesystem::path(::testing::TempDir()) / ("halvik_init_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~tempFolder() { std::filesystem::remove_all(path); }
  std::string file(const char* name) const { return (path / name).string(); }
  std::filesystem::path path;
};

using halvik::testing::readFile;

// Masks the mode down to the read, write and execute bits of owner, group and others, so special
// bits do not disturb a comparison.
std::filesystem::perms modeOf(const std::string& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(OperatorInit, StarterConfigLoadsWithFreshKeys) {
  tempFolder dir;
  std::ostringstream a, b;
  // The two runs differ in host and site and write to separate files, so one test covers IPv4,
  // IPv6 and the default site, and can compare the keys of two setups.
  ASSERT_FALSE(initCommand({"--host", "198.51.100.7", "--site", "www.example.org", "--config", dir.file("a.json")}, a));
  ASSERT_FALSE(initCommand({"--host", "2001:db8::7", "--config", dir.file("b.json")}, b));
  auto ca = ParseServerConfig(readFile(dir.file("a.json")));
  auto cb = ParseServerConfig(readFile(dir.file("b.json")));
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  ASSERT_TRUE(cb.ok()) << cb.error().text();
  // Two runs must share none of the three private keys. A fixed starter key would let whoever runs
  // one server impersonate another.
  EXPECT_NE(ca->key.Private, cb->key.Private);
  EXPECT_NE(ca->reality->key.Private, cb->reality->key.Private);
  EXPECT_NE(ca->operatorKey->Private, cb->operatorKey->Private);
  // The fallback is derived from the site by adding port 443; the operator gives only the name.
  EXPECT_EQ(ca->reality->fallback, "www.example.org:443");
  ASSERT_EQ(ca->endpoints.size(), 2u);
  EXPECT_EQ(ca->endpoints[0].Addr, "198.51.100.7:4434");
  // An IPv6 address is put in brackets before the port is added. Without them the colon in front
  // of 443 would read as part of the address.
  EXPECT_EQ(cb->endpoints[1].Addr, "[2001:db8::7]:443");
  // No site was given for the second file, so this is the default one.
  EXPECT_EQ(cb->endpoints[1].SNIs, std::vector<std::string>{"www.example.com"});
  std::ostringstream c;
  EXPECT_EQ(initCommand({}, c).text(), "init: --host is required");
}

TEST(OperatorInit, ConfigFileIsOwnerOnlyAndKeysStayOffTheOutput) {
  tempFolder dir;
  const std::string file = dir.file("server.json");
  std::ostringstream out;
  ASSERT_FALSE(initCommand({"--host", "198.51.100.7", "--config", file}, out));
  // The output is compared in full: it names the file and nothing else, so key material does not
  // end up in a terminal or a saved log.
  EXPECT_EQ(out.str(), "wrote " + file + "\n");
  // Reading and writing for the owner alone, because the file holds private keys.
  EXPECT_EQ(modeOf(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto cfg = ParseServerConfig(readFile(file));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // Looks for the server's private key in the form the file uses, base64url.
  EXPECT_EQ(out.str().find(base::EncodeBase64URL(cfg->key.Private)), std::string::npos);

  // A second run leaves the first file and its keys alone.
  const std::string before = readFile(file);
  std::ostringstream again;
  // Overwriting would replace the server's keys, and clients set up with the old public key could
  // no longer connect. The refusal therefore has to leave the file unchanged byte for byte.
  EXPECT_EQ(initCommand({"--host", "198.51.100.7", "--config", file}, again).text(),
            "init: " + file + " exists; not overwritten");
  EXPECT_EQ(readFile(file), before);
}

TEST(OperatorInit, HostAndSiteMustBeNamesOrAddresses) {
  tempFolder dir;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A host is a bare name or address: a port, a path, spaces, an unclosed bracket or a leading
  // hyphen are refused. The message quotes the input with control characters escaped, so the line
  // feed in the sixth row appears as a backslash and an n, and the error stays on one line.
  const Case cases[] = {
      {{"--host", "a b c"}, "init: --host \"a b c\": not a host name or IP address"},
      {{"--host", "[::1"}, "init: --host \"[::1\": not a host name or IP address"},
      {{"--host", "h:1"}, "init: --host \"h:1\": not a host name or IP address"},
      {{"--host", ""}, "init: --host \"\": not a host name or IP address"},
      {{"--host", "-x.example"}, "init: --host \"-x.example\": not a host name or IP address"},
      {{"--host", "a\nb"}, "init: --host \"a\\nb\": not a host name or IP address"},
      {{"--host", "x.example", "--site", "www.example.com/x"},
       "init: --site \"www.example.com/x\": not a host name or IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = c.args;
    // Every row gets a usable path, so a file appearing there would show that something was
    // written before the input had been checked.
    args.insert(args.end(), {"--config", dir.file("refused.json")});
    std::ostringstream out;
    EXPECT_EQ(initCommand(args, out).text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused.json")));
  }
  // An IPv6 address may come with its brackets already on, and a name may end in a dot, the fully
  // qualified form.
  for (const char* host : {"vpn.example.com", "[2001:db8::1]", "192.0.2.1", "x-1.example."}) {
    SCOPED_TRACE(host);
    // Init does not overwrite, so the file from the previous host has to go first, or each later
    // host would fail for that reason.
    std::filesystem::remove(dir.file("ok.json"));
    std::ostringstream out;
    EXPECT_FALSE(initCommand({"--host", host, "--config", dir.file("ok.json")}, out));
  }
}

TEST_F(operatorFixture, StoreFilesAreOwnerOnly) {
  // Running any command that records something creates the database file, whose mode is then
  // checked; it holds the subscription's secret.
  ASSERT_TRUE(command("access", {"--sub", "carol"}).ok());
  EXPECT_EQ(modeOf(db), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A database that an earlier version left readable by everyone is tightened when opened.
  std::filesystem::permissions(db, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  // Opening is enough to tighten the mode; no write is needed.
  ASSERT_TRUE(store::Open(db).ok());
  EXPECT_EQ(modeOf(db), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(operatorFixture, OperatorInputIsCheckedBeforeAnythingIsIssued) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string want;
  };
  // The bounds are inclusive, so 36501 is the first value refused. Only plain digits count: "-1"
  // and "1e9" fail with the same message as a number that is too large. A control byte in a host
  // is shown as an escape in the error.
  const Case cases[] = {
      {"access", {"--sub", "dave", "--days", "9223372036854775807"}, "--days: want a whole number from 0 to 36500"},
      {"access", {"--sub", "dave", "--days", "36501"}, "--days: want a whole number from 0 to 36500"},
      {"access", {"--sub", "dave", "--reward-days", "99999999999"}, "--reward-days: want a whole number from 0 to 36500"},
      {"access", {"--sub", "dave", "--days", "-1"}, "--days: want a whole number from 0 to 36500"},
      {"token", {"--client", keyText(5), "--days", "1e9"}, "--days: want a whole number from 0 to 36500"},
      {"uri", {"--token", "yes", "--days", "40000"}, "--days: want a whole number from 0 to 36500"},
      {"uri", {"--host", "a b c"}, "uri: --host \"a b c\": not a host name or IP address"},
      {"uri", {"--host", "[::1"}, "uri: --host \"[::1\": not a host name or IP address"},
      {"uri", {"--host", "127.0.0.1\x01"}, "uri: --host \"127.0.0.1\\x01\": not a host name or IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto out = command(c.command, c.args);
    EXPECT_FALSE(out.ok()) << *out;
    // EXPECT lets the remaining rows run after a failure, so this guard is needed to avoid reading
    // the error of a successful result.
    if (!out.ok()) {
      EXPECT_EQ(out.error().text(), c.want);
    }
  }
  // Each access row uses this name, so a single lookup shows whether any of them stored a
  // subscription before its options were refused.
  EXPECT_FALSE((*store::Open(db))->findSubscription("dave").has_value()) << "recorded though refused";
}

TEST_F(operatorFixture, URIsFromUnusableListenAddressesAreRefused) {
  struct Case {
    std::vector<std::string> udp, tcp;
    const char* transports;
    std::string want;
  };
  // The host comes from the option, but the port comes from the config's listen address, so a bad
  // port there first matters here. In the fourth row TCP is fine and UDP is not: a URI offering
  // both needs both ports, so one bad address is enough. The last row ends in dots, meaning that
  // only the text before them is compared.
  const Case cases[] = {
      {{"127.0.0.1:abc"}, {}, "udp", "uri: listen address \"127.0.0.1:abc\": port \"abc\" is not a number from 1 to 65535"},
      {{"127.0.0.1:99999"}, {}, "udp", "uri: listen address \"127.0.0.1:99999\": port \"99999\" is not a number from 1 to 65535"},
      {{"127.0.0.1:0"}, {}, "udp", "uri: listen address \"127.0.0.1:0\": port \"0\" is not a number from 1 to 65535"},
      {{"127.0.0.1:x1"}, {"127.0.0.1:4434"}, "tcp,udp", "uri: listen address \"127.0.0.1:x1\": port \"x1\" is not a number from 1 to 65535"},
      {{"[::1:4433"}, {}, "udp", "uri: listen address \"[::1:4433\": ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    cfg.udp = c.udp;
    // An empty list leaves the current TCP address in place. The fourth row sets the same address
    // the fixture has, so nothing carries over into the last row.
    cfg.tcp = c.tcp.empty() ? cfg.tcp : c.tcp;
    auto out = command("uri", {"--host", "198.51.100.7", "--transports", c.transports});
    EXPECT_FALSE(out.ok()) << *out;
    if (out.ok()) continue;
    // Cuts the three dots off and compares the rest as a prefix.
    if (c.want.ends_with("..."))
      EXPECT_TRUE(out.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << out.error().text();
    else
      EXPECT_EQ(out.error().text(), c.want);
  }
}

TEST_F(operatorFixture, TokenOpensForItsClientAndLetsItIn) {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x44);
  auto client = *crypto::KeyPairFromPrivate(priv);
  auto out = command("token", {"--client", base::EncodeBase64URL(client.Public), "--days", "3"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Drops the line feed that ends the printed token, as it is not part of the base64url text.
  auto raw = base::DecodeBase64URL(out->substr(0, out->size() - 1));
  ASSERT_TRUE(raw.ok());
  // Uses the client's own private key, which the command never received: it was given only the
  // public half.
  auto tok = token::Open(*raw, client.Private, cfg.operatorKey->Public, token::NowSeconds());
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->Endpoints, cfg.endpoints);
  // The command read the clock slightly before this line does, so the expiry can be at most three
  // days from now. The lower bound allows a minute for a slow run.
  EXPECT_LE(tok->Expiry, token::NowSeconds() + std::chrono::days(3));
  EXPECT_GT(tok->Expiry, token::NowSeconds() + std::chrono::days(3) - std::chrono::minutes(1));
  // Issuing a token also records the client's key in the store, so no separate step is needed to
  // let it in.
  EXPECT_TRUE(admitted(client.Public));
}

TEST_F(operatorFixture, AccessKeyOpensWithTheTableAndRecordsTheSubscription) {
  auto out = command("access", {"--sub", "alice", "--days", "10", "--volume", "500"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(out->starts_with("halvik://sub/"));
  // Opening needs the same table the command used, besides the operator's public key and the
  // current time.
  auto ak = token::OpenAccess(out->substr(0, out->size() - 1), cfg.operatorKey->Public,
                              token::NowSeconds(), table);
  ASSERT_TRUE(ak.ok()) << ak.error().text();
  EXPECT_EQ(ak->Sub, "alice");
  auto sub = (*store::Open(db))->findSubscription("alice");
  ASSERT_TRUE(sub.has_value());
  // The secret in the access key and the one in the store must be equal, since registration
  // compares what the client sends with the stored one.
  EXPECT_EQ(sub->secret, ak->Secret);
  EXPECT_EQ(sub->volumeMB, 500);
  // The token inside the access key ends at the same second as the subscription, so neither
  // outlives the other.
  EXPECT_EQ(ak->Token.Expiry.time_since_epoch().count(), sub->expires);
  // The same name twice is refused; a referrer must exist.
  EXPECT_FALSE(command("access", {"--sub", "alice"}).ok());
  // A named referrer has to exist already.
  EXPECT_EQ(command("access", {"--sub", "bob", "--referrer", "nobody"}).error().text(),
            "access: no subscription nobody");
}

TEST_F(operatorFixture, URIsParseAsClientConfigs) {
  struct c {
    const char* transports;
    const char* server;
    int64_t udpPort;
    const char* labels;
  };
  // With UDP alone the server address carries the UDP port and the separate UDP port stays 0. With
  // "tcp,udp" the address carries the TCP port 4434, and UDP needs its own, 4433. Reality uses the
  // port of its own listener, 8443.
  for (const c& tc : {c{"udp", "198.51.100.7:4433", 0, "udp"}, c{"tcp,udp", "198.51.100.7:4434", 4433, "tcp udp"},
                      c{"reality", "198.51.100.7:8443", 0, "reality"}}) {
    SCOPED_TRACE(tc.transports);
    auto out = command("uri", {"--host", "198.51.100.7", "--transports", tc.transports});
    ASSERT_TRUE(out.ok()) << out.error().text();
    // Reads the URI with the client's own config parser, so the test covers what the operator
    // prints and what a client accepts in one go.
    auto parsed = core::ParseConfig(*out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->Server, tc.server);
    EXPECT_EQ(parsed->UDPPort, tc.udpPort);
    EXPECT_EQ(parsed->ServerPub, base::EncodeBase64URL(cfg.key.Public));
    auto dials = parsed->dials(parsed->Transports);
    ASSERT_TRUE(dials.ok());
    std::string labels;
    // Joins the labels in dial order, so a change in the order fails as well as a missing
    // transport.
    for (const auto& d : *dials) labels += (labels.empty() ? "" : " ") + d.Label;
    EXPECT_EQ(labels, tc.labels);
    // The URI contains a private key made for the client. The public key derived from it must be
    // in the store, or the server would not know the client that uses the URI.
    auto priv = base::DecodeKey(parsed->Key);
    EXPECT_TRUE(admitted(crypto::KeyPairFromPrivate(*priv)->Public));
  }
  auto v2 = command("uri", {"--token", "yes", "--days", "2"});
  ASSERT_TRUE(v2.ok()) << v2.error().text();
  auto parsed = core::ParseConfig(*v2);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->V, 2);
  EXPECT_EQ(parsed->Server, "203.0.113.5:4434");
  EXPECT_EQ(parsed->ServerPub, base::EncodeBase64URL(cfg.key.Public));
  auto v2dials = parsed->dials("udp,tcp");
  ASSERT_TRUE(v2dials.ok());
  // The single configured endpoint offers both transports, so it yields one dial for each.
  EXPECT_EQ(v2dials->size(), 2u);
  EXPECT_TRUE(admitted(crypto::KeyPairFromPrivate(*base::DecodeKey(parsed->Key))->Public));
  // A URI holds one server address, and these two listen on ports 4434 and 8443, so they cannot
  // share it.
  EXPECT_EQ(command("uri", {"--transports", "tcp,reality"}).error().text(),
            "uri: tcp and reality listen on different addresses; make a URI for each");
  EXPECT_EQ(command("uri", {"--transports", "quic"}).error().text(), "uri: unknown transport \"quic\"");
  EXPECT_EQ(command("uri", {"--bogus", "1"}).error().text(), "unknown option \"--bogus\"");
  // An option at the end of the list has nothing after it to take as its value; this must be an
  // error and not a read past the end.
  EXPECT_EQ(command("uri", {"--host"}).error().text(), "option --host needs a value");
}

}  // namespace
}  // namespace halvik::server
