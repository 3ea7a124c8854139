#include "platform/linux/command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

namespace halvik::platform {
namespace {

// A program started while this thread blocks the stop signals does not inherit that: it can
// still be stopped with SIGTERM like any other.
TEST(RunCommand, ProgramStartsWithNoSignalBlocked) {
  sigset_t stop, saved;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
  auto out = runCommand({"grep", "^SigBlk:", "/proc/self/status"});  // a shell resets it
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

TEST(RunCommand, FailureCarriesTheProgramsStandardError) {
  auto out = runCommand({"sh", "-c", "echo nope >&2; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "sh: exit status 3: nope");
}

}  // namespace
}  // namespace halvik::platform
