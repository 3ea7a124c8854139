#include "core/config.h"

#include "base/base64url.h"
#include "base/json.h"
#include "base/keys.h"
#include "base/quote.h"
#include "core/config_v2.h"
#include "core/list.h"

namespace halvik::core {

namespace {

constexpr std::string_view kScheme = "halvik://";

// White space as Unicode defines it (what a pasted URI may pick up: spaces, tabs, line
// breaks, no-break spaces).
bool isSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string withoutSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);  // a byte that is not UTF-8 reads as U+FFFD: kept
    if (!isSpace(r)) out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

base::JSONFields configFields(Config& c) {
  base::JSONFields f("Config");
  f.Int("v", c.V)
      .String("n", c.Name)
      .String("s", c.Server)
      .String("sp", c.ServerPub)
      .String("k", c.Key)
      .String("t", c.Transports)
      .Int("up", c.UDPPort)
      .String("rp", c.RealityPub)
      .String("sni", c.SNI)
      .String("sid", c.ShortID)
      .String("fsni", c.FakeSNI)
      .Int("fttl", c.FakeTTL)
      .String("lp", c.LogPub)
      .String("op", c.Operator)
      .String("tok", c.Token)
      .String("acc", c.Access);
  return f;
}

// The members in their fixed order; those that may be omitted are left out when empty.
std::string configJSON(const Config& c) {
  base::OrderedJSON j = base::OrderedJSON::object();
  auto str = [&](const char* key, const std::string& v, bool omitEmpty) {
    if (!omitEmpty || !v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, int64_t v, bool omitEmpty) {
    if (!omitEmpty || v != 0) j[key] = v;
  };
  num("v", c.V, false);
  str("n", c.Name, false);
  str("s", c.Server, true);
  str("sp", c.ServerPub, true);
  str("k", c.Key, false);
  str("t", c.Transports, true);
  num("up", c.UDPPort, true);
  str("rp", c.RealityPub, true);
  str("sni", c.SNI, true);
  str("sid", c.ShortID, true);
  str("fsni", c.FakeSNI, true);
  num("fttl", c.FakeTTL, true);
  str("lp", c.LogPub, true);
  str("op", c.Operator, true);
  str("tok", c.Token, true);
  str("acc", c.Access, true);
  return base::WriteJSON(j);
}

// A host with a NUL or another control character would be dialled as something else (the C
// resolver stops at the NUL) or written into logs as it stands.
base::Error checkAddresses(const std::vector<endpoint>& eps) {
  for (const endpoint& ep : eps) {
    for (unsigned char ch : ep.addr)
      if (ch < 0x20 || ch == 0x7f)
        return base::Errorf("config: server address {} has a control character", base::Quote(ep.addr));
  }
  return {};
}

// The version-specific completion of a freshly read config.
base::Error complete(Config& c) {
  switch (c.V) {
    case 1:
      if (c.Server.empty() || c.ServerPub.empty() || c.Key.empty())
        return base::New("config: server, server key and client key are required");
      if (c.Transports.empty()) c.Transports = "udp";
      return c.endpointsV1();
    case 2:
      if (!c.Token.empty() || c.Access.empty()) return openToken(c, c.Token, token::kNoTime);
      return openAccess(c, token::kNoTime);
    default:
      return base::Errorf("config: version {} is not supported", c.V);
  }
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view text) {
  const std::string s = withoutSpace(text);
  if (s.size() < kScheme.size() || !std::string_view(s).starts_with(kScheme))
    return base::New("not a halvik:// config");
  std::string_view body = std::string_view(s).substr(kScheme.size());
  body = body.substr(0, body.find('#'));
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);

  auto raw = base::DecodeBase64URL(body);
  if (!raw.ok()) return base::Errorf("config: {}", raw.error());
  Config c;
  std::string_view json(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (base::Error err = base::DecodeJSON(json, configFields(c)))
    return base::Errorf("config: {}", err);
  if (base::Error err = complete(c)) return err;
  if (c.eps)
    if (base::Error err = checkAddresses(*c.eps)) return err;
  auto check = c.dials(c.Transports);
  if (!check.ok()) return check.error();
  return c;
}

std::string Config::URI() const {
  Config copy = *this;
  if (copy.V == 2) {
    copy.Server.clear();
    copy.ServerPub.clear();
    copy.Transports.clear();
    copy.LogPub.clear();
  }
  std::string json = configJSON(copy);
  return std::string(kScheme) +
         base::EncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

base::Error Config::endpointsV1() {
  std::vector<uint8_t> realityKey;
  std::array<uint8_t, 8> shortID{};
  if (Transports.find("reality") != std::string::npos) {
    auto key = base::DecodeKey(RealityPub);
    if (!key.ok()) return base::Errorf("config: reality key: {}", key.error());
    realityKey.assign(key->begin(), key->end());
    auto sid = base::ParseShortID(ShortID);
    if (!sid.ok()) return base::Errorf("config: short ID: {}", sid.error());
    shortID = *sid;
  }
  std::vector<endpoint> list;
  for (std::string_view addr : splitList(Server)) {
    list.push_back(endpoint{.addr = std::string(addr),
                            .transports = {},
                            .udpPort = UDPPort,
                            .realityPub = realityKey,
                            .sni = SNI,
                            .shortID = shortID});
  }
  eps = std::move(list);
  return {};
}

}  // namespace halvik::core
