#include "server/operator_tool.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/keys.h"
#include "base/quote.h"
#include "base/rand.h"
#include "core/config.h"
#include "core/list.h"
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

base::Result<int64_t> integer(const std::map<std::string, std::string>& o, const char* name,
                              int64_t fallback) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size() || v < 0)
    return base::Errorf("--{}: want a whole number", name);
  return v;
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
  auto days = integer(o, "days", cfg.tokenDays);
  if (!days) return days.error();
  auto tok = issueFor(*client, *days, cfg, db, "token");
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
  auto days = integer(o, "days", 30);
  auto volume = integer(o, "volume", -1);
  auto reward = integer(o, "reward-days", 7);
  if (!days) return days.error();
  if (!volume) return volume.error();
  if (!reward) return reward.error();
  subscription sub;
  sub.name = it->second;
  sub.secret.resize(16);
  base::SecureRandom(sub.secret);
  sub.expires = unixNow() + *days * 86400;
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

std::pair<std::string, std::string> hostAndPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  return {addr.substr(0, colon), addr.substr(colon + 1)};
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
  auto days = integer(o, "days", cfg.tokenDays);
  if (!days) return days.error();
  auto tok = issueFor(client->Public, *days, cfg, db, "uri");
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
  auto [listenHost, port] = hostAndPort(base);
  std::string host = o.count("host") ? o.at("host") : listenHost;
  if (host.empty() || host == "0.0.0.0" || host == "[::]")
    return base::New("uri: the server listens on every address; give --host");
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";

  core::Config c;
  c.V = 1;
  c.Name = "Halvik";
  c.Server = host + ":" + port;
  c.ServerPub = base::EncodeBase64URL(cfg.key.Public);
  c.Transports = transports;
  if (wantUDP && !streamAddr.empty()) {
    auto udpPort = hostAndPort(udpAddr).second;
    if (udpPort != port) c.UDPPort = std::stoll(udpPort);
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

}  // namespace

Error initCommand(const std::vector<std::string>& args, std::ostream& out) {
  auto o = options(args, {"host", "site"});
  if (!o) return o.error();
  if (!o->count("host")) return base::New("init: --host is required");
  std::string host = o->at("host");
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string site = o->count("site") ? o->at("site") : "www.example.com";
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
  out << j.dump(2) << "\n";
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
  return base::Errorf("unknown command {}", base::Quote(command));
}

}  // namespace halvik::server
