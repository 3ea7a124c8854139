// Starting a relay for the relay tests: on a loopback port, with each direction's settings
// written as text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "impair/relay.h"
#include "impair/settings.h"

namespace halvik::impair::test {

inline double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// start is StartUDP or StartTCP; a failure is reported to the test and gives nullptr.
inline std::unique_ptr<Relay> startRelay(decltype(&StartUDP) start, const std::string& target,
                                         std::string_view up, std::string_view down) {
  auto u = ParseSettings(up);
  auto d = ParseSettings(down);
  EXPECT_TRUE(u && d);
  if (!u || !d) return nullptr;
  auto r = start({.listen = "127.0.0.1:0", .target = target, .up = *u, .down = *d});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

}  // namespace halvik::impair::test
