// The values of the Winsock options that bind a socket to an interface, as the bytes passed:
// IP_UNICAST_IF takes the interface index in network byte order, IPV6_UNICAST_IF in host order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace halvik::platform {

inline std::array<uint8_t, 4> ipUnicastIfValue(uint32_t index) {
  return {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
}

inline std::array<uint8_t, 4> ipv6UnicastIfValue(uint32_t index) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &index, 4);
  return b;
}

}  // namespace halvik::platform
