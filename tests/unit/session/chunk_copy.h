// A chunk sink for tests: keeps a copy of the bytes handed out with each piece.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "session/stream.h"

namespace halvik::session::testing {

inline Stream::chunkSink copyInto(std::vector<uint8_t>& out) {
  return [&out](const streamChunk&, std::span<const uint8_t> b) { out.assign(b.begin(), b.end()); };
}

}  // namespace halvik::session::testing
