// What a server process holds, read from /proc, and waiting for it to settle.
#pragma once

#include <openssl/sha.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "support/poll_until.h"

namespace halvik::server::testing {

// A field of /proc/PID/status in its unit (Threads: a count, VmRSS: kB); -1 when unreadable.
inline long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}
inline long procThreads(pid_t pid) { return procStatus(pid, "Threads"); }

inline long procDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return ec ? -1 : n;
}

// Polls until done() holds or limit passes; whether it held.
inline bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return halvik::testing::pollUntil(done, limit, std::chrono::milliseconds(50));
}

inline std::string sha256Hex(std::span<const uint8_t> data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  std::string out;
  char hex[3];
  for (unsigned char b : d) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace halvik::server::testing
