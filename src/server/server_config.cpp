#include "server/server_config.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/keys.h"
#include "base/netip.h"
#include "base/quote.h"
#include "base/socket_addr.h"
#include "token/primitives.h"

namespace halvik::server {

using base::Error;
using nlohmann::json;

std::vector<base::IPPrefix> defaultDeniedDestinations() {
  std::vector<base::IPPrefix> out;
  for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                        "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128",
                        "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"})
    out.push_back(*base::IPPrefix::Parse(p));
  return out;
}

namespace {

base::Result<std::vector<std::string>> strings(const json& j, const char* name) {
  std::vector<std::string> out;
  if (!j.contains(name)) return out;
  const json& v = j.at(name);
  if (!v.is_array()) return base::Errorf("server config: {}: want a list of strings", name);
  for (const json& e : v) {
    if (!e.is_string()) return base::Errorf("server config: {}: want a list of strings", name);
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<std::string> text(const json& j, const char* name) {
  if (!j.contains(name)) return std::string();
  if (!j.at(name).is_string()) return base::Errorf("server config: {}: want a string", name);
  return j.at(name).get<std::string>();
}

base::Result<crypto::KeyPair> keyPair(const std::string& t, const char* name) {
  if (t.empty()) return base::Errorf("server config: {} is required", name);
  auto k = base::DecodeKey(t);
  if (!k) return base::Errorf("server config: {}: {}", name, k.error());
  auto kp = crypto::KeyPairFromPrivate(*k);
  if (!kp) return base::Errorf("server config: {}: {}", name, kp.error());
  return *kp;
}

base::Result<std::vector<base::IPPrefix>> prefixes(const json& j, const char* name) {
  auto list = strings(j, name);
  if (!list) return list.error();
  std::vector<base::IPPrefix> out;
  for (const auto& s : *list) {
    auto p = base::IPPrefix::Parse(s);
    if (!p) {
      auto a = base::IPAddr::Parse(s);
      if (!a) return base::Errorf("server config: {}: bad prefix {}", name, base::Quote(s));
      p = base::IPPrefix(*a, a->bits());
    }
    out.push_back(p->Masked());
  }
  return out;
}

template <class T>
base::Result<T> number(const json& j, const char* name, T fallback, T lo, T hi = std::numeric_limits<T>::max()) {
  if (!j.contains(name)) return fallback;
  const json& v = j.at(name);
  const bool integer = v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
  if (!integer || v.get<int64_t>() < static_cast<int64_t>(lo) || v.get<int64_t>() > static_cast<int64_t>(hi)) {
    if (hi == std::numeric_limits<T>::max())
      return base::Errorf("server config: {}: want an integer of at least {}", name, lo);
    return base::Errorf("server config: {}: want an integer from {} to {}", name, lo, hi);
  }
  return static_cast<T>(v.get<int64_t>());
}

base::Result<std::vector<token::Endpoint>> endpoints(const json& j, const ServerConfig& c) {
  std::vector<token::Endpoint> out;
  if (!j.contains("endpoints")) return out;
  if (!j.at("endpoints").is_array()) return base::New("server config: endpoints: want a list");
  for (const json& e : j.at("endpoints")) {
    if (!e.is_object()) return base::New("server config: endpoints: want objects");
    token::Endpoint ep;
    auto addr = text(e, "addr");
    auto transports = text(e, "transports");
    auto port = number<int64_t>(e, "udp_port", 0, 0, 65535);
    if (!addr) return addr.error();
    if (!transports) return transports.error();
    if (!port) return port.error();
    if (addr->empty()) return base::New("server config: endpoints: addr is required");
    auto hp = base::SplitHostPort(*addr);
    int portNum = 0;
    if (hp) std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), portNum);
    if (!hp || !ValidHost(hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host) ||
        std::to_string(portNum) != hp->port || portNum < 1 || portNum > 65535)
      return base::Errorf("server config: endpoints: addr {}: want host:port", base::Quote(*addr));
    ep.Addr = *addr;
    ep.Transports = *transports;
    ep.UDPPort = *port;
    if (ep.Transports.find("reality") != std::string::npos) {
      if (!c.reality) return base::New("server config: endpoints: reality offered without \"reality\"");
      ep.RealityPub = token::Bytes(c.reality->key.Public.begin(), c.reality->key.Public.end());
      ep.SNIs = {c.reality->site};
      const auto& id = c.reality->shortIDs.front();
      ep.ShortID = token::Bytes(id.begin(), id.end());
    }
    out.push_back(std::move(ep));
  }
  return out;
}

base::Result<RealitySettings> reality(const json& r) {
  if (!r.is_object()) return base::New("server config: reality: want an object");
  RealitySettings s;
  auto listen = strings(r, "listen");
  if (!listen) return listen.error();
  s.listen = *listen;
  auto key = text(r, "key");
  if (!key) return key.error();
  auto kp = keyPair(*key, "reality key");
  if (!kp) return kp.error();
  s.key = *kp;
  auto site = text(r, "site");
  auto fallback = text(r, "fallback");
  if (!site) return site.error();
  if (!fallback) return fallback.error();
  if (site->empty() || fallback->empty())
    return base::New("server config: reality needs a site and a fallback");
  s.site = *site;
  s.fallback = *fallback;
  auto ids = strings(r, "short_ids");
  if (!ids) return ids.error();
  for (const auto& t : *ids) {
    auto id = base::ParseShortID(t);
    if (!id) return base::Errorf("server config: short ID: {}", id.error());
    s.shortIDs.push_back(*id);
  }
  if (s.shortIDs.empty()) s.shortIDs.push_back({});
  auto maxConns = number<int>(r, "max_connections", s.maxConnections, 1);
  if (!maxConns) return maxConns.error();
  s.maxConnections = *maxConns;
  return s;
}

}  // namespace

bool ValidHost(std::string_view h) {
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    auto ip = base::IPAddr::Parse(h.substr(1, h.size() - 2));
    return ip && ip->is6();
  }
  if (base::IPAddr::Parse(h)) return true;
  if (h.empty() || h.size() > 253) return false;
  if (h.back() == '.') h.remove_suffix(1);
  while (true) {
    size_t dot = h.find('.');
    std::string_view label = h.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

base::Result<ServerConfig> ParseServerConfig(std::string_view jsonText) {
  json j = json::parse(jsonText, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::New("server config: not a JSON object");
  ServerConfig c;
  auto udp = strings(j, "udp");
  auto tcp = strings(j, "tcp");
  if (!udp) return udp.error();
  if (!tcp) return tcp.error();
  c.udp = *udp;
  c.tcp = *tcp;
  if (j.contains("reality")) {
    auto r = reality(j.at("reality"));
    if (!r) return r.error();
    c.reality = *r;
  }
  if (c.udp.empty() && c.tcp.empty() && !c.reality)
    return base::New("server config: no listener (udp, tcp or reality)");

  auto key = text(j, "key");
  if (!key) return key.error();
  auto kp = keyPair(*key, "key");
  if (!kp) return kp.error();
  c.key = *kp;

  auto op = text(j, "operator_key");
  if (!op) return op.error();
  if (!op->empty()) {
    auto seed = base::DecodeKey(*op);
    if (!seed) return base::Errorf("server config: operator_key: {}", seed.error());
    auto pub = token::ed25519Public(*seed);
    if (!pub) return base::Errorf("server config: operator_key: {}", pub.error());
    c.operatorKey = token::SigningKey{*seed, *pub};
  }

  auto allow = strings(j, "allow");
  if (!allow) return allow.error();
  for (const auto& t : *allow) {
    auto k = base::DecodeKey(t);
    if (!k) return base::Errorf("server config: allow: {}", k.error());
    c.allow.push_back(*k);
  }
  if (j.contains("open")) {
    if (!j.at("open").is_boolean()) return base::New("server config: open: want true or false");
    c.open = j.at("open").get<bool>();
  }
  auto places = strings(j, "places");
  if (!places) return places.error();
  c.places = *places;
  for (auto [field, name] : {std::pair{&c.version, "version"}, std::pair{&c.emergency, "emergency"},
                             std::pair{&c.logs, "logs"}, std::pair{&c.db, "db"},
                             std::pair{&c.metrics, "metrics"}}) {
    auto t = text(j, name);
    if (!t) return t.error();
    *field = *t;
  }
  auto maxDevices = number<int>(j, "max_devices", 3, 1);
  auto idle = number<int64_t>(j, "udp_idle_s", 60, 1);
  auto days = number<int64_t>(j, "token_days", 30, 1, 36500);
  if (!maxDevices) return maxDevices.error();
  if (!idle) return idle.error();
  if (!days) return days.error();
  c.maxDevices = *maxDevices;
  c.udpIdleSeconds = *idle;
  c.tokenDays = *days;
  auto maxSessions = number<int>(j, "max_sessions", c.maxSessions, 1);
  auto maxUnconfirmed = number<int>(j, "max_unconfirmed", c.maxUnconfirmed, 1);
  auto perKey = number<int>(j, "max_unconfirmed_per_key", c.maxUnconfirmedPerKey, 1);
  auto relayWrite = number<int64_t>(j, "relay_write_s", c.relayWriteSeconds, 1);
  auto maxStreams = number<int>(j, "max_streams", c.maxStreams, 1);
  if (!maxSessions) return maxSessions.error();
  if (!maxUnconfirmed) return maxUnconfirmed.error();
  if (!perKey) return perKey.error();
  if (!relayWrite) return relayWrite.error();
  if (!maxStreams) return maxStreams.error();
  c.maxSessions = *maxSessions;
  c.maxUnconfirmed = *maxUnconfirmed;
  c.maxUnconfirmedPerKey = *perKey;
  c.relayWriteSeconds = *relayWrite;
  c.maxStreams = *maxStreams;

  auto allowDest = prefixes(j, "allow_dest");
  if (!allowDest) return allowDest.error();
  c.allowDest = *allowDest;
  if (j.contains("deny_dest")) {
    auto deny = prefixes(j, "deny_dest");
    if (!deny) return deny.error();
    c.denyDest = *deny;
  } else {
    c.denyDest = defaultDeniedDestinations();
  }
  auto eps = endpoints(j, c);
  if (!eps) return eps.error();
  c.endpoints = *eps;
  if (j.contains("named_delay_ms")) {
    const json& d = j.at("named_delay_ms");
    if (!d.is_object()) return base::New("server config: named_delay_ms: want an object");
    for (auto it = d.begin(); it != d.end(); ++it) {
      if (!it.value().is_number_integer() || it.value().get<int64_t>() < 0)
        return base::Errorf("server config: named_delay_ms: {}: want an integer of at least 0", it.key());
      c.namedDelayMs[it.key()] = it.value().get<int64_t>();
    }
  }
  if (j.contains("named_answers")) {
    const json& a = j.at("named_answers");
    if (!a.is_object()) return base::New("server config: named_answers: want an object");
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto list = strings(a, it.key().c_str());
      if (!list) return list.error();
      c.namedAnswers[it.key()] = *list;
    }
  }
  return c;
}

base::Result<ServerConfig> LoadServerConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("server config: cannot read {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseServerConfig(ss.str());
}

}  // namespace halvik::server
