#include "base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace halvik::base {
namespace {

std::string nameInThread(std::string_view name) {
  std::string got;
  std::thread([&] {
    NameThread(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  return got;
}

TEST(NameThread, SetsTheNameAndCutsItToWhatTheSystemTakes) {
  EXPECT_EQ(nameInThread("halvik-send"), "halvik-send");
  EXPECT_EQ(nameInThread("halvik-a-very-long-name"), "halvik-a-very-l");  // 15 bytes
  EXPECT_EQ(nameInThread(""), "");
}

}  // namespace
}  // namespace halvik::base
