// Datagrams as a stream carries them: each behind its two-byte length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvik::server {

template <class Datagram>
std::vector<uint8_t> framedAll(const std::vector<Datagram>& dgrams) {
  std::vector<uint8_t> out;
  for (const auto& d : dgrams) {
    out.push_back(uint8_t(d.size() >> 8));
    out.push_back(uint8_t(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}
inline std::vector<uint8_t> framed(const std::vector<std::string>& dgrams) { return framedAll(dgrams); }
inline std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& dgrams) {
  return framedAll(dgrams);
}

}  // namespace halvik::server
