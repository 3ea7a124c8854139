// The two-way byte relay between two streams.
#pragma once

#include <cstdint>
#include <utility>

#include "tun/stream.h"

namespace halvik::tun {

// Copies a to b and b to a until both directions have ended, then closes both. A clean end of
// one direction half-closes the other side (CloseWrite); an error in either direction closes
// both at once. Returns the bytes copied from a to b and from b to a.
std::pair<uint64_t, uint64_t> Pipe(Stream& a, Stream& b);

}  // namespace halvik::tun
