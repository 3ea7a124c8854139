// An in-memory Stream for the framing and relay tests: reads come from a script of chunks (and
// then an end or an error), writes are recorded call by call.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "tun/stream.h"

namespace halvik::tun::testpkt {

class MemStream final : public Stream {
 public:
  std::deque<std::vector<uint8_t>> chunks;  // what Read returns, one chunk per call at most
  base::Error end = base::ErrEOF;           // what Read returns after the chunks
  std::vector<std::vector<uint8_t>> writes;

  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (chunks.empty()) return end;
    auto& c = chunks.front();
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<long>(n));
    if (c.empty()) chunks.pop_front();
    return n;
  }
  base::Error Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    return {};
  }
};

}  // namespace halvik::tun::testpkt
