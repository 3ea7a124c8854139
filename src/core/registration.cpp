#include "core/registration.h"

#include "base/json.h"
#include "session/reset_error.h"

namespace halvik::core {

const base::Error ErrNoVolume = base::New("no volume");
const base::Error ErrExpired = base::New("expired");
const base::Error ErrLoggedOut = base::New("logged out");
const base::Error ErrEmergencyUsed = base::New("emergency used");
const base::Error ErrOldKey = base::New("old key");

base::Error registerError(const base::Error& err) {
  const auto* reset = base::As<session::ResetError>(err);
  if (!reset) return err;
  const base::Error* refusal = nullptr;
  switch (reset->Code) {
    case 5: refusal = &ErrNoVolume; break;
    case 6: refusal = &ErrExpired; break;
    case 7: refusal = &ErrLoggedOut; break;
    case 8: refusal = &ErrEmergencyUsed; break;
    case 9: refusal = &ErrOldKey; break;
    default: return err;
  }
  return base::Wrap(refusal->text(), {*refusal, err});
}

std::string registrationBody(std::string_view credential, std::string_view model,
                             std::string_view platform, std::string_view replace) {
  if (model.empty() && platform.empty()) return std::string(credential);
  const size_t colon = credential.find(':');
  const std::string_view sub = credential.substr(0, colon);
  const std::string_view secret =
      colon == std::string_view::npos ? std::string_view() : credential.substr(colon + 1);
  base::JSON body = {{"sub", sub},           {"secret", secret},   {"model", model},
                     {"platform", platform}, {"choose", true},     {"replace", replace}};
  return base::WriteJSON(body);
}

}  // namespace halvik::core
