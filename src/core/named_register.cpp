// Device registration: whether this config wants one, the request with its body, the
// devices-full answer and the refusal codes.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/config_v2.h"
#include "core/engine.h"
#include "core/named.h"
#include "core/registration.h"

namespace halvik::core {

namespace {

const base::Error errClientKeyChanged = base::New("config: new server or client key; reconnect");

std::string trimmed(const std::string& s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  auto e = std::find_if_not(s.rbegin(), std::string::const_reverse_iterator(b), space).base();
  return std::string(b, e);
}

}  // namespace

base::Error Engine::registerError(const base::Error& err) { return core::registerError(err); }

bool Engine::sameKey(const core::Config& c) {
  auto k = crypto::DecodeKey(c.Key);
  return k.ok() && *k == static_.Private;
}

bool Engine::WantsRegister(const core::Config& c) {
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    s = cur;
  }
  const bool notListed = s && s->TakeNotListed();
  if (!sameKey(c) || c.Access.empty()) return false;
  return c.Token.empty() || notListed;
}

base::Result<std::string> Engine::RegisterReplacing(const std::string& replace, const core::Config& c) {
  if (!sameKey(c)) return errClientKeyChanged;
  auto credential = RegisterRequest(c);
  if (!credential) return credential.error();
  const std::string body = registrationBody(*credential, o.Model, o.Platform, replace);

  auto st = Dial(std::string(kRegisterService));
  if (!st) return st.error();
  auto answer = exchangeNamed(*st, body, withTimeout(kRegisterRule, o.Timing.RequestTimeout));
  if (!answer) return registerError(answer.error());

  if (!answer->empty() && answer->front() == '{') {
    auto full = readDevicesFull(*answer);
    if (!full) return full.error();
    return base::Make<DevicesFull>(std::move(*full));
  }
  std::string version;
  {
    std::lock_guard lk(mu);
    version = app;
  }
  if (!version.empty()) spawn([this, version] { (void)LatestVersion(version); });
  return trimmed(*answer);
}

}  // namespace halvik::core
