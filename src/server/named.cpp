#include "server/named.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/log.h"
#include "token/issue.h"

namespace halvik::server {

using nlohmann::json;

namespace {

namedReply reply(std::string body) { return {std::move(body), 0, false}; }
namedReply reset(uint64_t code) { return {{}, code, true}; }

struct registration {
  std::string sub;
  std::vector<uint8_t> secret;
  std::string model, platform, replace;
  bool choose = false;
};

std::optional<registration> parseRegistration(std::string_view body) {
  registration r;
  std::string secretText;
  if (!body.empty() && body.front() == '{') {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto str = [&](const char* k, std::string& out) {
      if (j.contains(k) && j.at(k).is_string()) out = j.at(k).get<std::string>();
    };
    str("sub", r.sub);
    str("secret", secretText);
    str("model", r.model);
    str("platform", r.platform);
    str("replace", r.replace);
    if (j.contains("choose") && j.at("choose").is_boolean()) r.choose = j.at("choose").get<bool>();
  } else {
    size_t colon = body.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    r.sub = std::string(body.substr(0, colon));
    secretText = std::string(body.substr(colon + 1));
    while (!secretText.empty() && (secretText.back() == '\n' || secretText.back() == '\r' ||
                                   secretText.back() == ' '))
      secretText.pop_back();
  }
  auto secret = base::DecodeBase64URL(secretText);
  if (!secret || r.sub.empty()) return std::nullopt;
  r.secret = *secret;
  return r;
}

// Constant-time comparison of two secrets.
bool sameSecret(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

uint64_t subscriptionRefusal(const subscription& s, int64_t now) {
  if (s.loggedOut) return kResetLoggedOut;
  if (s.expires <= now) return kResetExpired;
  if (pastVolume(s)) return kResetNoVolume;
  return 0;
}

bool namedServices::openToUnlisted(std::string_view service) {
  return service == "register" || service == "version" || service == "place";
}

namedReply namedServices::answer(std::string_view service, std::string_view body,
                                 clientState& client, int64_t now) {
  if (!client.listed && !openToUnlisted(service)) return reset(kResetNotListed);
  if (service == "place") return place(body, client);
  if (service == "version") return reply(cfg_.version);
  if (service == "account") return account(client, now);
  if (service == "emergency") return emergency(client, now);
  if (service == "referrals") return referrals(client);
  if (service == "claim") return claim(body, client);
  if (service == "register") return registerDevice(body, client, now);
  return reset(kResetRefused);
}

namedReply namedServices::place(std::string_view body, clientState& client) {
  const std::string home = cfg_.places.empty() ? std::string() : cfg_.places.front();
  std::string current = home;
  for (const auto& p : cfg_.places)
    if (p == body) current = p;
  if (!body.empty()) client.place = current;
  json j = {{"Current", client.place.empty() ? home : client.place}, {"Home", home},
            {"Places", cfg_.places}};
  return reply(j.dump());
}

namedReply namedServices::account(const clientState& client, int64_t now) {
  auto dev = db_.findDevice(client.key);
  if (!dev || dev->sub.empty()) return reply(json{{"sub", ""}, {"listed", true}}.dump());
  auto sub = db_.findSubscription(dev->sub);
  if (!sub) return reset(kResetNotListed);
  json j = {{"sub", sub->name},
            {"expires", sub->expires},
            {"active", subscriptionRefusal(*sub, now) == 0},
            {"volume_mb", volumeLeftMB(*sub)},
            {"devices", db_.devices(sub->name).size()},
            {"max_devices", cfg_.maxDevices}};
  return reply(j.dump());
}

namedReply namedServices::emergency(const clientState& client, int64_t now) {
  auto dev = db_.findDevice(client.key);
  if (!dev || dev->sub.empty()) return reset(kResetNotListed);
  auto sub = db_.findSubscription(dev->sub);
  if (!sub) return reset(kResetNotListed);
  if (sub->loggedOut) return reset(kResetLoggedOut);
  if (sub->expires <= now) return reset(kResetExpired);
  if (cfg_.emergency.empty()) return reset(kResetRefused);
  auto fresh = db_.takeEmergency(sub->name);
  if (!fresh) return reset(kResetRefused);
  if (!*fresh) return reset(kResetEmergencyUsed);
  return reply(cfg_.emergency);
}

namedReply namedServices::referrals(const clientState& client) {
  auto dev = db_.findDevice(client.key);
  if (!dev || dev->sub.empty()) return reset(kResetNotListed);
  json list = json::array();
  for (const auto& r : db_.referrals(dev->sub))
    list.push_back({{"id", r.id}, {"invited", r.invited}, {"days", r.rewardDays}, {"claimed", r.claimed}});
  return reply(json{{"referrals", list}}.dump());
}

namedReply namedServices::claim(std::string_view body, const clientState& client) {
  auto dev = db_.findDevice(client.key);
  if (!dev || dev->sub.empty()) return reset(kResetNotListed);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), id);
  if (body.empty() || ec != std::errc() || end != body.data() + body.size()) return reset(kResetRefused);
  auto r = db_.claimReferral(dev->sub, id);
  if (!r) return reset(kResetRefused);
  return reply(json{{"id", r->id}, {"days", r->rewardDays}}.dump());
}

namedReply namedServices::registerDevice(std::string_view body, clientState& client, int64_t now) {
  if (!cfg_.operatorKey) return reset(kResetRefused);
  auto req = parseRegistration(body);
  if (!req) return reset(kResetOldKey);
  auto sub = db_.findSubscription(req->sub);
  if (!sub || !sameSecret(sub->secret, req->secret)) return reset(kResetOldKey);
  if (uint64_t code = subscriptionRefusal(*sub, now)) return reset(code);

  std::optional<crypto::Key> replace;
  if (auto k = base::DecodeBase64URL(req->replace); k && k->size() == crypto::Key{}.size()) {
    replace.emplace();
    std::copy(k->begin(), k->end(), replace->begin());
  }
  auto slot = db_.registerDevice({client.key, sub->name, req->model, req->platform, now}, cfg_.maxDevices,
                                 replace);
  if (!slot) {
    base::Logf("register {}: {}", sub->name, slot.error());
    return reset(kResetRefused);
  }
  if (!slot->taken) {
    json list = json::array();
    for (const auto& d : slot->devices)
      list.push_back({{"key", base::EncodeBase64URL(d.key)}, {"model", d.model},
                      {"platform", d.platform}, {"last", d.last}});
    return reply(json{{"devices", list}}.dump());
  }
  namedReply r = issueToken(*sub, client.key, now);
  if (!r.isReset) client.listed = true;
  return r;
}

namedReply namedServices::issueToken(const subscription& sub, const crypto::Key& client, int64_t now) {
  auto serial = db_.nextSerial();
  if (!serial) return reset(kResetRefused);
  token::Token t;
  t.Serial = *serial;
  t.Expiry = token::Instant(std::chrono::seconds(std::min(now + cfg_.tokenDays * 86400, sub.expires)));
  t.ServerKey = token::Bytes(cfg_.key.Public.begin(), cfg_.key.Public.end());
  t.Endpoints = cfg_.endpoints;
  auto tok = token::IssueToken(t, client, *cfg_.operatorKey);
  if (!tok) {
    base::Logf("register {}: token: {}", sub.name, tok.error());
    return reset(kResetRefused);
  }
  return reply(base::EncodeBase64URL(*tok) + "\n");
}

}  // namespace halvik::server
