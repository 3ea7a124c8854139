// The Internet checksum (RFC 1071).
#pragma once

#include <cstdint>
#include <span>

namespace halvik::tun {

// The ones' complement of the ones' complement sum of data as 16-bit big-endian words (an odd
// last byte is padded with zero). Returned in host order; store it big-endian.
uint16_t InternetChecksum(std::span<const uint8_t> data);

}  // namespace halvik::tun
