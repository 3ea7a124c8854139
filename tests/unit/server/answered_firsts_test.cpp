// First messages answered lately: a copy within the window is seen, the window and the size
// bound forget keys, and only the ephemeral key that leads the message counts.
#include "server/answered_firsts.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvik::server {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> message(uint8_t keyByte, uint8_t rest = 0) {
  std::vector<uint8_t> m(96, rest);
  std::fill_n(m.begin(), answeredFirsts::kKeyLen, keyByte);
  return m;
}

TEST(AnsweredFirsts, CopiesWithinTheWindowAreSeen) {
  const base::Time t0 = base::Now();
  answeredFirsts a(20s, 3);
  a.add(message(1), t0);
  const struct {
    const char* name;
    std::vector<uint8_t> msg;
    base::Duration at;
    bool seen;
  } cases[] = {
      {"the copy", message(1), 1s, true},
      {"the copy with other bytes after the key", message(1, 9), 19s, true},
      {"another key", message(2), 1s, false},
      {"too short for a key", std::vector<uint8_t>(31, 1), 1s, true},
      {"the copy after the window", message(1), 20s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(a.seen(tc.msg, t0 + tc.at), tc.seen);
  }
}

TEST(AnsweredFirsts, TheOldestKeysGoPastTheBound) {
  const base::Time t0 = base::Now();
  answeredFirsts a(1h, 3);
  for (uint8_t k = 1; k <= 5; k++) a.add(message(k), t0 + std::chrono::seconds(k));
  EXPECT_EQ(a.size(), 3u);
  for (uint8_t k = 1; k <= 5; k++) {
    SCOPED_TRACE(int(k));
    EXPECT_EQ(a.seen(message(k), t0 + 10s), k > 2);
  }
  a.add(message(5), t0 + 11s);  // again: no second entry
  EXPECT_EQ(a.size(), 3u);
}

}  // namespace
}  // namespace halvik::server
