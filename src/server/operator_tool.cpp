#include "server/operator_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/keys.h"
#include "base/netip.h"
#include "base/quote.h"
#include "base/rand.h"
#include "base/socket_addr.h"
#include "core/config.h"
#include "core/list.h"
#include "server/account_commands.h"
#include "server/store.h"
#include "token/issue.h"

namespace halvik::server {

using base::Error;

namespace {

// "--name value" pairs; every option must be one of allowed.
base::Result<std::map<std::string, std::string>> options(const std::vector<std::string>& args,
                                                         std::initializer_list<const char*> allowed) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool known = false;
    for (const char* a : allowed) known = known || name == std::string("--") + a;
    if (!known) return base::Errorf("unknown option {}", base::Quote(name));
    if (i + 1 >= args.size()) return base::Errorf("option {} needs a value", name);
    out[name.substr(2)] = args[i + 1];
  }
  return out;
}

// Day counts are held to this, a century: an expiry computed from them stays far inside every
// clock that stores it.
constexpr int64_t kMaxDays = 36500;

base::Result<int64_t> integer(const std::map<std::string, std::string>& o, const char* name,
                              int64_t fallback, int64_t max = INT64_MAX) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size() || v < 0 || v > max) {
    if (max == INT64_MAX) return base::Errorf("--{}: want a whole number", name);
    return base::Errorf("--{}: want a whole number from 0 to {}", name, max);
  }
  return v;
}

base::Result<int64_t> days(const std::map<std::string, std::string>& o, const char* name,
                           int64_t fallback) {
  return integer(o, name, fallback, kMaxDays);
}

// The host as a URI or token address takes it: an IPv6 literal in brackets.
base::Result<std::string> hostOption(const std::string& command, const std::string& h) {
  if (!ValidHost(h)) return base::Errorf("{}: --host {}: not a host name or IP address", command, base::Quote(h));
  if (h.find(':') != std::string::npos && h.front() != '[') return "[" + h + "]";
  return h;
}

// A port number of a listen address, 1 to 65535.
base::Result<uint16_t> portOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Errorf("listen address {}: {}", base::Quote(addr), hp.error());
  int v = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), v);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size() || v < 1 || v > 65535)
    return base::Errorf("listen address {}: port {} is not a number from 1 to 65535", base::Quote(addr),
                        base::Quote(hp->port));
  return uint16_t(v);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

token::Token tokenBody(const ServerConfig& cfg, uint64_t serial, int64_t expires) {
  token::Token t;
  t.Serial = serial;
  t.Expiry = token::Instant(std::chrono::seconds(expires));
  t.ServerKey = token::Bytes(cfg.key.Public.begin(), cfg.key.Public.end());
  t.Endpoints = cfg.endpoints;
  return t;
}

// A token for client valid for days, whose key is then let in.
base::Result<std::string> issueFor(const crypto::Key& client, int64_t days, const ServerConfig& cfg,
                                   store& db, const char* command) {
  if (!cfg.operatorKey) return base::Errorf("{}: the config has no operator_key", command);
  if (cfg.endpoints.empty()) return base::Errorf("{}: the config lists no endpoints", command);
  auto serial = db.nextSerial();
  if (!serial) return serial.error();
  auto tok = token::IssueToken(tokenBody(cfg, *serial, unixNow() + days * 86400), client, *cfg.operatorKey);
  if (!tok) return tok.error();
  if (Error err = db.putDevice({client, "", "", "", unixNow()})) return err;
  return base::EncodeBase64URL(*tok);
}

Error tokenCommand(const std::map<std::string, std::string>& o, const ServerConfig& cfg,
                   store& db, std::ostream& out) {
  auto it = o.find("client");
  if (it == o.end()) return base::New("token: --client is required");
  auto client = base::DecodeKey(it->second);
  if (!client) return base::Errorf("token: client key: {}", client.error());
  auto n = days(o, "days", cfg.tokenDays);
  if (!n) return n.error();
  auto tok = issueFor(*client, *n, cfg, db, "token");
  if (!tok) return tok.error();
  out << *tok << "\n";
  return {};
}

Error accessCommand(const std::map<std::string, std::string>& o, const ServerConfig& cfg,
                    store& db, const token::AccessKeyTable& table, std::ostream& out) {
  if (!cfg.operatorKey) return base::New("access: the config has no operator_key");
  if (cfg.endpoints.empty()) return base::New("access: the config lists no endpoints");
  const token::Key32* tableKey = table.find(1);
  if (!tableKey) return base::New("access: this build has no access-key table");
  auto it = o.find("sub");
  if (it == o.end() || it->second.empty()) return base::New("access: --sub is required");
  auto n = days(o, "days", 30);
  auto volume = integer(o, "volume", -1);
  auto reward = days(o, "reward-days", 7);
  if (!n) return n.error();
  if (!volume) return volume.error();
  if (!reward) return reward.error();
  subscription sub;
  sub.name = it->second;
  sub.secret.resize(16);
  base::SecureRandom(sub.secret);
  sub.expires = unixNow() + *n * 86400;
  sub.volumeMB = o.count("volume") ? *volume : -1;
  if (Error err = db.addSubscription(sub)) return err;
  if (auto ref = o.find("referrer"); ref != o.end()) {
    if (!db.findSubscription(ref->second)) return base::Errorf("access: no subscription {}", ref->second);
    if (auto r = db.addReferral(ref->second, sub.name, *reward); !r) return r.error();
  }
  auto serial = db.nextSerial();
  if (!serial) return serial.error();
  token::AccessKey ak;
  ak.Token = tokenBody(cfg, *serial, sub.expires);
  ak.Sub = sub.name;
  ak.Secret = sub.secret;
  auto text = token::IssueAccessKey(ak, *cfg.operatorKey, 1, *tableKey);
  if (!text) return text.error();
  out << token::kAccessKeyPrefix << *text << "\n";
  return {};
}

base::Result<crypto::KeyPair> clientKeyPair(const std::map<std::string, std::string>& o) {
  std::array<uint8_t, 32> priv{};
  if (o.count("key")) {
    auto k = base::DecodeKey(o.at("key"));
    if (!k) return base::Errorf("uri: key: {}", k.error());
    priv = *k;
  } else {
    base::SecureRandom(priv);
  }
  return crypto::KeyPairFromPrivate(priv);
}

// A version-2 URI: the client key, the operator's public key and a token issued to the key.
Error tokenURI(const std::map<std::string, std::string>& o, const ServerConfig& cfg, store& db,
               std::ostream& out) {
  auto client = clientKeyPair(o);
  if (!client) return client.error();
  auto n = days(o, "days", cfg.tokenDays);
  if (!n) return n.error();
  auto tok = issueFor(client->Public, *n, cfg, db, "uri");
  if (!tok) return tok.error();
  core::Config c;
  c.V = 2;
  c.Name = "Halvik";
  c.Key = base::EncodeBase64URL(client->Private);
  c.Operator = base::EncodeBase64URL(cfg.operatorKey->Public);
  c.Token = *tok;
  const std::string uri = c.URI();
  if (auto check = core::ParseConfig(uri); !check) return check.error();
  out << uri << "\n";
  return {};
}

Error uriCommand(const std::map<std::string, std::string>& o, const ServerConfig& cfg, store& db,
                 std::ostream& out) {
  if (o.count("token")) {
    if (o.at("token") != "yes") return base::New("uri: --token takes \"yes\"");
    return tokenURI(o, cfg, db, out);
  }
  const std::string transports = o.count("transports") ? o.at("transports") : "udp";
  std::string udpAddr, streamAddr;
  bool wantUDP = false;
  for (auto piece : core::splitList(transports)) {
    const std::vector<std::string>* listen = nullptr;
    if (piece == "udp") listen = &cfg.udp;
    else if (piece == "tcp") listen = &cfg.tcp;
    else if (piece == "reality") listen = cfg.reality ? &cfg.reality->listen : nullptr;
    else return base::Errorf("uri: unknown transport {}", base::Quote(piece));
    if (!listen || listen->empty()) return base::Errorf("uri: the server does not listen on {}", piece);
    if (piece == "udp") {
      wantUDP = true;
      udpAddr = listen->front();
    } else if (!streamAddr.empty() && streamAddr != listen->front()) {
      return base::New("uri: tcp and reality listen on different addresses; make a URI for each");
    } else {
      streamAddr = listen->front();
    }
  }
  const std::string base = streamAddr.empty() ? udpAddr : streamAddr;
  auto port = portOf(base);
  if (!port) return base::Errorf("uri: {}", port.error());
  std::string host;
  if (o.count("host")) {
    auto h = hostOption("uri", o.at("host"));
    if (!h) return h.error();
    host = *h;
  } else {
    host = base::SplitHostPort(base)->host;
    auto ip = base::IPAddr::Parse(host);
    if (host.empty() || (ip && ip->value() == 0))
      return base::New("uri: the server listens on every address; give --host");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
  }

  core::Config c;
  c.V = 1;
  c.Name = "Halvik";
  c.Server = host + ":" + std::to_string(*port);
  c.ServerPub = base::EncodeBase64URL(cfg.key.Public);
  c.Transports = transports;
  if (wantUDP && !streamAddr.empty()) {
    auto udpPort = portOf(udpAddr);
    if (!udpPort) return base::Errorf("uri: {}", udpPort.error());
    if (*udpPort != *port) c.UDPPort = *udpPort;
  }
  if (transports.find("reality") != std::string::npos) {
    c.RealityPub = base::EncodeBase64URL(cfg.reality->key.Public);
    c.SNI = cfg.reality->site;
    static const char* hex = "0123456789abcdef";
    for (uint8_t b : cfg.reality->shortIDs.front()) {
      c.ShortID.push_back(hex[b >> 4]);
      c.ShortID.push_back(hex[b & 15]);
    }
  }
  auto client = clientKeyPair(o);
  if (!client) return client.error();
  c.Key = base::EncodeBase64URL(client->Private);
  if (auto err = c.endpointsV1()) return err;
  if (auto d = c.dials(c.Transports); !d) return d.error();
  if (Error err = db.putDevice({client->Public, "", "", "", unixNow()})) return err;
  out << c.URI() << "\n";
  return {};
}

// Creates path readable and writable by its owner only, refusing to replace a file.
Error writeOwnerOnly(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return base::Errorf("{} exists; not overwritten", path);
    return base::Errorf("create {}: {}", path, std::strerror(errno));
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = base::Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) return base::Errorf("write {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Error initCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto o = options(args, {"host", "site", "config"});
  if (!o) return o.error();
  if (!o->count("host")) return base::New("init: --host is required");
  auto h = hostOption("init", o->at("host"));
  if (!h) return h.error();
  const std::string host = *h;
  const std::string site = o->count("site") ? o->at("site") : "www.example.com";
  if (!ValidHost(site) || site.front() == '[')
    return base::Errorf("init: --site {}: not a host name or IP address", base::Quote(site));
  const std::string file = o->count("config") ? o->at("config") : kInitConfigFile;
  auto key = token::NewKeyPair();
  auto reality = token::NewKeyPair();
  auto op = token::NewSigningKey();
  if (!key) return key.error();
  if (!reality) return reality.error();
  if (!op) return op.error();
  std::array<uint8_t, 8> shortID{};
  base::SecureRandom(shortID);
  static const char* hex = "0123456789abcdef";
  std::string sid;
  for (uint8_t b : shortID) sid += {hex[b >> 4], hex[b & 15]};
  nlohmann::json j = {
      {"udp", {"0.0.0.0:4433"}},
      {"tcp", {"0.0.0.0:4434"}},
      {"reality", {{"listen", {"0.0.0.0:443"}}, {"key", base::EncodeBase64URL(reality->Private)},
                   {"site", site}, {"fallback", site + ":443"}, {"short_ids", {sid}}}},
      {"key", base::EncodeBase64URL(key->Private)},
      {"operator_key", base::EncodeBase64URL(op->Private)},
      {"allow", nlohmann::json::array()},
      {"places", nlohmann::json::array()},
      {"version", ""},
      {"db", "halvik.db"},
      {"logs", "logs"},
      {"endpoints", {{{"addr", host + ":4434"}, {"transports", "udp,tcp"}, {"udp_port", 4433}},
                     {{"addr", host + ":443"}, {"transports", "reality"}}}},
  };
  if (Error err = writeOwnerOnly(file, j.dump(2) + "\n")) return base::Errorf("init: {}", err);
  out << "wrote " << file << "\n";
  return {};
}

Error keygenCommand(const std::vector<std::string>& args, std::ostream& out) {
  const std::string kind = args.empty() ? "x25519" : args[0];
  if (args.size() > 1) return base::New("usage: halvik-server keygen [x25519|ed25519]");
  if (kind == "x25519") {
    auto kp = token::NewKeyPair();
    if (!kp) return kp.error();
    out << "private: " << base::EncodeBase64URL(kp->Private) << "\npublic: "
        << base::EncodeBase64URL(kp->Public) << "\n";
    return {};
  }
  if (kind == "ed25519") {
    auto sk = token::NewSigningKey();
    if (!sk) return sk.error();
    out << "private: " << base::EncodeBase64URL(sk->Private) << "\npublic: "
        << base::EncodeBase64URL(sk->Public) << "\n";
    return {};
  }
  return base::Errorf("keygen: unknown key type {}", base::Quote(kind));
}

Error configCommand(const std::string& command, const std::vector<std::string>& args,
                    const ServerConfig& cfg, const token::AccessKeyTable& table, std::ostream& out) {
  if (cfg.db.empty()) return base::Errorf("{}: the config names no \"db\" file to record it in", command);
  auto db = store::Open(cfg.db);
  if (!db) return db.error();
  if (command == "token") {
    auto o = options(args, {"client", "days"});
    if (!o) return o.error();
    return tokenCommand(*o, cfg, **db, out);
  }
  if (command == "access") {
    auto o = options(args, {"sub", "days", "volume", "referrer", "reward-days"});
    if (!o) return o.error();
    return accessCommand(*o, cfg, **db, table, out);
  }
  if (command == "uri") {
    auto o = options(args, {"host", "transports", "key", "token", "days"});
    if (!o) return o.error();
    return uriCommand(*o, cfg, **db, out);
  }
  if (command == "revoke") {
    auto o = options(args, {"client"});
    if (!o) return o.error();
    return revokeCommand(*o, **db, out);
  }
  if (command == "devices") {
    auto o = options(args, {"sub"});
    if (!o) return o.error();
    return devicesCommand(*o, **db, out);
  }
  if (command == "usage") {
    auto o = options(args, {"sub"});
    if (!o) return o.error();
    return usageCommand(*o, **db, out);
  }
  return base::Errorf("unknown command {}", base::Quote(command));
}

}  // namespace halvik::server
