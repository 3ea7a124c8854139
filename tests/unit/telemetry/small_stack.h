// Runs a call on a thread with a 1 MiB stack, as the service's smaller threads have, and
// measures it: deep recursion in a scan would crash there, and slow scans show in the time.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>

namespace halvik::telemetry::testing {

inline std::chrono::milliseconds onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  struct job {
    const std::function<void()>* fn;
    std::chrono::steady_clock::duration took;
  } j{&fn, {}};
  pthread_t t;
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<job*>(p);
        const auto start = std::chrono::steady_clock::now();
        (*j->fn)();
        j->took = std::chrono::steady_clock::now() - start;
        return nullptr;
      },
      &j);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  if (rc == 0) pthread_join(t, nullptr);
  return std::chrono::duration_cast<std::chrono::milliseconds>(j.took);
}

}  // namespace halvik::telemetry::testing
