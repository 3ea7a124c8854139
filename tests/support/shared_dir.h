// Where tests find the shared reference material and the built programs.
#pragma once

#include <string>

namespace halvik::testing {

// The shared folder beside the project root ("" when absent). Tests that need it call
// HALVIK_REQUIRE_SHARED() first, which skips them and says why.
std::string sharedDir();
// The whole text of a file below the shared folder.
std::string readShared(const std::string& relative);
// A built program of this build tree (bin folder of the build).
std::string programPath(const std::string& name);
std::string sourceDir();

}  // namespace halvik::testing

#define HALVIK_REQUIRE_SHARED()                                                        \
  do {                                                                                 \
    if (::halvik::testing::sharedDir().empty())                                        \
      GTEST_SKIP() << "shared reference folder ../shared is absent; nothing to check"; \
  } while (0)
