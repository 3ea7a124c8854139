// Include once in a test program that races sessions: losing flows outlive their race, and the
// program waits for them after its last test, before the process (and libcrypto) shuts down.
#pragma once

#include <gtest/gtest.h>

#include "session/race.h"

namespace halvik::testing {

class raceTasksDrained : public ::testing::Environment {
 public:
  void TearDown() override { session::waitRaceTasks(); }
};

inline ::testing::Environment* const raceTasksEnvironment =
    ::testing::AddGlobalTestEnvironment(new raceTasksDrained);

}  // namespace halvik::testing
