// The place answer: the exit place the server gives this session and the account's home place.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvik::core {

struct placeAnswer {
  std::string Current;  // "Current", the key matched without regard to case
  std::string Home;     // "Home"
  // An exit away from home cannot carry IPv6.
  bool lacksIPv6() const { return Current != Home; }
};

// Reads a JSON object with the text members Current and Home; other members are ignored. Text
// that is not one JSON object, or a member of another type, fails.
base::Result<placeAnswer> readPlaceAnswer(std::string_view answer);

}  // namespace halvik::core
