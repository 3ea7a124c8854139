// The place exchange and the other named requests, in their smallest form.
#include "core/engine.h"

namespace halvik::core {

namespace {
const base::Error errUnavailable = base::New("named requests unavailable");
}

std::string Engine::sendPlace(const std::shared_ptr<halvik::session::Session>&) {
  noV6.store(false);
  std::lock_guard lk(mu);
  return o.Place;
}

void Engine::SetPlace(const std::string& place) {
  std::shared_ptr<halvik::session::Session> s;
  {
    std::lock_guard lk(mu);
    if (place == o.Place) return;
    o.Place = place;
    s = cur;
  }
  if (s) s->Close();
}

base::Result<std::string> Engine::LatestVersion(const std::string&) { return errUnavailable; }
base::Result<std::string> Engine::Account() { return errUnavailable; }
base::Result<std::string> Engine::Places() { return errUnavailable; }
base::Result<std::string> Engine::Referrals() { return errUnavailable; }
base::Result<std::string> Engine::ClaimReferral(int64_t) { return errUnavailable; }
base::Result<std::string> Engine::RegisterReplacing(const std::string&, const core::Config&) {
  return errUnavailable;
}
base::Result<std::string> Engine::Emergency() { return errUnavailable; }
bool Engine::WantsRegister(const core::Config&) { return false; }

}  // namespace halvik::core
