/*
 * Reads the system clock for expiry tests; floor drops the fraction, so 10.9 becomes 10.
 */
#include "token/token.h"

namespace halvik::token {

Instant NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

}  // namespace halvik::token
