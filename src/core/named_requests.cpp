// The engine's named requests that ask and return the server's answer: places, referrals,
// claims, the latest version, the account and emergency configs.
#include <string>

#include "core/engine.h"
#include "core/named.h"
#include "core/registration.h"

namespace halvik::core {

base::Result<std::string> Engine::ask(const std::string& name, const std::string& body) {
  auto st = Dial(name);
  if (!st) return st.error();
  return exchangeNamed(*st, body, withTimeout(kAskRule, o.Timing.RequestTimeout));
}

base::Result<std::string> Engine::Places() { return ask(std::string(kPlaceService), ""); }

base::Result<std::string> Engine::Referrals() { return ask(std::string(kReferralsService), ""); }

base::Result<std::string> Engine::ClaimReferral(int64_t id) {
  return ask(std::string(kClaimService), std::to_string(id));
}

base::Result<std::string> Engine::LatestVersion(const std::string& appVersion) {
  {
    std::lock_guard lk(mu);
    app = appVersion;
  }
  auto st = Dial(std::string(kVersionService));
  if (!st) return st.error();
  return exchangeNamed(*st, appVersion, withTimeout(kVersionRule, o.Timing.RequestTimeout));
}

base::Result<std::string> Engine::Account() {
  auto st = Dial(std::string(kAccountService));
  if (!st) return st.error();
  return exchangeNamed(*st, "", withTimeout(kAccountRule, o.Timing.RequestTimeout));
}

base::Result<std::string> Engine::Emergency() {
  auto st = Dial(std::string(kEmergencyService));
  if (!st) return st.error();
  auto answer = exchangeNamed(*st, "", withTimeout(kEmergencyRule, o.Timing.RequestTimeout));
  if (!answer) return registerError(answer.error());
  return answer;
}

}  // namespace halvik::core
