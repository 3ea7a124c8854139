#include "session/datagram_buffers.h"

#include <mutex>

namespace halvik::session {
namespace {

constexpr size_t kKept = 256;
constexpr size_t kLargest = 2048;  // above any datagram packet

struct spares {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> kept;
};

spares& pool() {
  static spares* const p = new spares;  // never destroyed: writers may run during exit
  return *p;
}

}  // namespace

std::vector<uint8_t> takeDatagramBuffer(size_t capacity) {
  std::vector<uint8_t> b;
  {
    spares& s = pool();
    std::lock_guard lk(s.mu);
    if (!s.kept.empty()) {
      b = std::move(s.kept.back());
      s.kept.pop_back();
    }
  }
  b.reserve(capacity);
  return b;
}

void giveDatagramBuffer(std::vector<uint8_t>&& b) {
  if (b.capacity() == 0 || b.capacity() > kLargest) return;
  b.clear();
  spares& s = pool();
  std::lock_guard lk(s.mu);
  if (s.kept.size() < kKept) s.kept.push_back(std::move(b));
}

}  // namespace halvik::session
