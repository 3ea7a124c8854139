// What a device registration sends, and the server's refusals of a registration or an emergency
// request, which come as stream resets with codes 5 to 9.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvik::core {

// The refusals, each wrapped together with the stream's reset error by registerError.
extern const base::Error ErrNoVolume;       // "no volume": reset code 5
extern const base::Error ErrExpired;        // "expired": 6
extern const base::Error ErrLoggedOut;      // "logged out": 7
extern const base::Error ErrEmergencyUsed;  // "emergency used": 8
extern const base::Error ErrOldKey;         // "old key": 9

// The refusal a reset with codes 5 to 9 stands for; every other error, a reset with another
// code included, is returned unchanged.
base::Error registerError(const base::Error& err);

// The registration body for credential ("sub:secret"). With a model or a platform it is a JSON
// object (members in ascending key order) that also says the client can choose a device to
// replace and names the one to replace, if any; otherwise it is the credential itself.
std::string registrationBody(std::string_view credential, std::string_view model,
                             std::string_view platform, std::string_view replace);

}  // namespace halvik::core
