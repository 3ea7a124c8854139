// Named requests: one request body and one answer over a session stream whose destination is
// a service name ("halvik:" and the service). The client writes the body, half-closes, and
// reads the answer to the server's end of the stream, within a time limit enforced by resetting
// the stream and a size limit beyond which the answer is cut.
//
// Answers are the server's bytes exactly as received (at most the limit), so that a caller that
// embeds one in its own JSON can compact it (white space outside strings removed) and otherwise
// keep it unchanged, numbers with all their digits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "session/stream.h"

namespace halvik::core {

// The service names.
inline constexpr std::string_view kPlaceService = "halvik:place";
inline constexpr std::string_view kReferralsService = "halvik:referrals";
inline constexpr std::string_view kClaimService = "halvik:claim";
inline constexpr std::string_view kVersionService = "halvik:version";
inline constexpr std::string_view kAccountService = "halvik:account";
inline constexpr std::string_view kEmergencyService = "halvik:emergency";
inline constexpr std::string_view kRegisterService = "halvik:register";

// How one kind of request bounds its exchange.
struct namedRule {
  base::Duration timeout;    // after it the stream is reset with code 0
  size_t limit;              // answer bytes kept; reading ends there
  bool timerAfterHalfClose;  // the timer starts after the half-close, not once the stream is open
  bool writeErrorEnds;       // a failed body write ends the request with its error
};

inline constexpr namedRule kAskRule{std::chrono::seconds(20), 65'536, false, true};
inline constexpr namedRule kVersionRule{std::chrono::seconds(20), 4'096, true, false};
inline constexpr namedRule kAccountRule{std::chrono::seconds(20), 4'096, true, true};
inline constexpr namedRule kEmergencyRule{std::chrono::seconds(20), 4'096, true, true};
inline constexpr namedRule kRegisterRule{std::chrono::seconds(20), 5'800, false, true};
inline constexpr namedRule kPlaceRule{std::chrono::seconds(10), 65'536, false, true};

// rule with another time-out.
constexpr namedRule withTimeout(namedRule rule, base::Duration timeout) {
  rule.timeout = timeout;
  return rule;
}

// Runs one named request on a freshly opened stream and closes the stream on every way out.
// An empty body writes nothing. A read error (the server's reset, the timer's local reset with
// code 0, the session's end) is the result, and the bytes read before it are dropped.
base::Result<std::string> exchangeNamed(const std::shared_ptr<session::Stream>& st,
                                        std::string_view body, const namedRule& rule);

}  // namespace halvik::core
