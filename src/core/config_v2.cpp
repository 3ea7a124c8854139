#include "core/config_v2.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/keys.h"
#include "core/config.h"
#include "core/list.h"
#include "token/access.h"
#include "token/builtin.h"
#include "token/issue.h"
#include "token/open.h"

namespace halvik::core {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string withoutSpace(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return !isSpace(c); });
  return out;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// The config keeps a nanosecond clock, which ends in 2262; later expiries are held at its end.
std::chrono::system_clock::time_point wallTime(token::Instant t) {
  using std::chrono::system_clock;
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max());
  if (t.time_since_epoch() >= kLast.time_since_epoch()) return system_clock::time_point::max();
  return system_clock::time_point(t.time_since_epoch());
}

}  // namespace

void fill(Config& c, const token::Token& t) {
  c.serial = t.Serial;
  c.expiry = wallTime(t.Expiry);
  c.ServerPub = base::EncodeBase64URL(t.ServerKey);
  c.LogPub = t.LogKey ? base::EncodeBase64URL(*t.LogKey) : "";

  std::vector<endpoint> eps;
  std::vector<std::string> addrs, names;
  for (const token::Endpoint& te : t.Endpoints) {
    endpoint e;
    e.addr = te.Addr;
    e.udpPort = te.UDPPort;
    if (te.RealityPub) e.realityPub = *te.RealityPub;
    e.sni = te.SNIs.empty() ? "" : te.SNIs.front();
    if (te.ShortID) std::copy_n(te.ShortID->begin(), std::min(te.ShortID->size(), e.shortID.size()), e.shortID.begin());
    for (std::string_view piece : splitList(te.Transports)) {
      if (piece.empty()) continue;
      e.transports.emplace_back(piece);
      if (std::find(names.begin(), names.end(), piece) == names.end()) names.emplace_back(piece);
    }
    addrs.push_back(te.Addr);
    eps.push_back(std::move(e));
  }
  c.Server = join(addrs);
  c.Transports = names.empty() ? "udp" : join(names);
  c.eps = std::move(eps);
}

base::Error openToken(Config& c, std::string_view tokenText, token::Instant now) {
  if (c.Key.empty() || c.Operator.empty() || tokenText.empty())
    return base::New("config: client key, operator key and token are required");
  auto clientKey = base::DecodeKey(c.Key);
  if (!clientKey) return base::Errorf("config: client key: {}", clientKey.error());
  auto operatorKey = base::DecodeKey(c.Operator);
  if (!operatorKey) return base::Errorf("config: operator key: {}", operatorKey.error());
  while (!tokenText.empty() && tokenText.back() == '=') tokenText.remove_suffix(1);
  auto raw = base::DecodeBase64URL(tokenText);
  if (!raw) return base::Errorf("token: {}", raw.error());
  auto t = token::Open(*raw, *clientKey, *operatorKey, now);
  if (!t) return t.error();
  c.Token = base::EncodeBase64URL(*raw);
  fill(c, *t);
  return {};
}

base::Result<token::AccessKey> access(const Config& c, token::Instant now) {
  auto operatorKey = base::DecodeKey(c.Operator);
  if (!operatorKey) return base::Errorf("config: operator key: {}", operatorKey.error());
  return token::OpenAccess(c.Access, *operatorKey, now, token::BuiltinAccessTable());
}

base::Error openAccess(Config& c, token::Instant now) {
  auto ak = access(c, now);
  if (!ak) return ak.error();
  fill(c, ak->Token);
  c.serial = 0;
  return {};
}

base::Result<Config> ImportToken(const Config& c, std::string_view tokenText, token::Instant now) {
  if (!(c.V == 2 || (c.V == 1 && !c.Operator.empty())))
    return base::New("token: this config has no operator key; import a new config instead");
  Config copy = c;
  copy.V = 2;
  if (base::Error err = openToken(copy, withoutSpace(tokenText), now)) return err;
  if (copy.serial < c.serial)
    return base::Errorf("token: serial {} is older than the current {}", copy.serial, c.serial);
  auto check = copy.dials(copy.Transports);
  if (!check) return check.error();
  return copy;
}

base::Result<Config> FromAccessKey(std::string_view accessText, std::string_view operatorKey,
                                   token::Instant now) {
  auto pair = token::NewKeyPair();
  if (!pair) return pair.error();
  Config c;
  c.V = 2;
  c.Name = "Halvik";
  c.Key = base::EncodeBase64URL(pair->Private);
  c.Operator = std::string(operatorKey);
  c.Access = withoutSpace(accessText);
  if (base::Error err = openAccess(c, now)) return err;
  auto check = c.dials(c.Transports);
  if (!check) return check.error();
  return c;
}

base::Result<std::string> RegisterRequest(const Config& c) {
  auto ak = access(c, token::kNoTime);
  if (!ak) return ak.error();
  return ak->Sub + ":" + base::EncodeBase64URL(ak->Secret);
}

}  // namespace halvik::core
