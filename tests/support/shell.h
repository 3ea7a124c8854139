// Runs a shell command for a test that drives the system's tools (Linux only).
#pragma once

#include <cstdio>
#include <string>

namespace halvik::testing {

// The command's output, standard error included, and in *status its exit status.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

}  // namespace halvik::testing
